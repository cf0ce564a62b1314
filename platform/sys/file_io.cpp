#include "platform/sys/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::sys {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Closes the descriptor on every path out.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int value = fd;
    fd = -1;
    return value;
  }
};

}  // namespace

std::string readWholeFile(const fs::path& path) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) fail("cannot open file", path, errno);
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(file.fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      fail("cannot read file", path, errno);
    }
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return bytes;
}

void writeFileAtomically(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  Descriptor temporary{::mkostemp(pattern.data(), O_CLOEXEC)};
  if (temporary.fd < 0) fail("cannot create a temporary file", path, errno);
  const fs::path temporaryPath = pattern;
  const auto failAndClean = [&](const char* what, int error) {
    ::unlink(temporaryPath.c_str());
    fail(what, path, error);
  };

  struct stat existing {};
  const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
  if (::fchmod(temporary.fd, mode) != 0) failAndClean("cannot set the file mode", errno);
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t count = ::write(temporary.fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      failAndClean("cannot write file", errno);
    }
    written += static_cast<std::size_t>(count);
  }
  if (::fsync(temporary.fd) != 0) failAndClean("cannot flush file", errno);
  if (::close(temporary.release()) != 0) failAndClean("cannot close file", errno);
  if (::rename(temporaryPath.c_str(), path.c_str()) != 0) failAndClean("cannot replace file", errno);

  // The rename itself lives in the folder; without this a crash could bring the old name back.
  Descriptor directory{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (directory.fd < 0 || ::fsync(directory.fd) != 0) fail("cannot flush folder", folder, errno);
}

}  // namespace platform::sys
