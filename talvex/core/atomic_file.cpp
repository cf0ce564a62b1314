#include "talvex/core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

namespace talvex {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The umask without changing it (umask(2) can only set it): the "Umask:"
// line of /proc/self/status, else the common 022.
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    const auto digits = line.find_first_not_of(" \t", 6);
    unsigned mask = 0;
    if (digits != std::string::npos &&
        std::from_chars(line.data() + digits, line.data() + line.size(), mask, 8).ec == std::errc()) {
      return static_cast<mode_t>(mask & 0777);
    }
  }
  return 022;
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Hidden, and named after the target, so a stray one left by a crash is recognisable.
  std::string name = path.filename().string();
  name.insert(0, 1, '.');
  name.append(".XXXXXX");
  std::string temporary = (folder / name).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot create a temporary file beside", path, errno);

  int error = 0;
  const char* step = nullptr;
  struct stat existing {};
  const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : (0666 & ~currentUmask());
  if (::fchmod(fd, mode) != 0) {
    error = errno;
    step = "cannot set the mode of the temporary file for";
  }
  for (std::size_t written = 0; error == 0 && written < bytes.size();) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      error = errno;
      step = "cannot write the temporary file for";
    } else {
      written += static_cast<std::size_t>(count);
    }
  }
  if (error == 0 && ::fsync(fd) != 0) {
    error = errno;
    step = "cannot flush the temporary file for";
  }
  // Linux releases the descriptor even when close reports an error; never retry.
  if (::close(fd) != 0 && error == 0) {
    error = errno;
    step = "cannot close the temporary file for";
  }
  if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = errno;
    step = "cannot move the temporary file over";
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    fail(step, path, error);
  }

  // The rename itself must reach the disk before the new content counts as saved.
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) fail("cannot open the folder to flush it after writing", path, errno);
  const int flushed = ::fsync(folderFd);
  const int flushError = errno;
  ::close(folderFd);
  if (flushed != 0) fail("cannot flush the folder after writing", path, flushError);
}

}  // namespace talvex
