#include "platform/sys/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "platform/sys/descriptor.h"

namespace platform::sys {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& file, int error = errno) {
  throw fileError(what, file, error);
}

std::string randomHex() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int word = 0; word < 2; ++word) {
    std::uint64_t bits = engine();
    for (int i = 0; i < 16; ++i, bits >>= 4) text += kDigits[bits & 0xF];
  }
  return text;
}

fs::path folderOf(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path("."); }

}  // namespace

fs::filesystem_error fileError(const char* what, const fs::path& file, int error) {
  return fs::filesystem_error(what, file, std::error_code(error, std::generic_category()));
}

void writeAll(int fd, std::string_view bytes, const fs::path& file) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t count = ::write(fd, data, left);
    if (count < 0 && errno == EINTR) continue;
    // A zero count without an error would loop for ever; report it as a
    // failed write.
    if (count <= 0) fail("cannot write", file, count < 0 ? errno : EIO);
    data += count;
    left -= static_cast<std::size_t>(count);
  }
}

std::string readFile(const fs::path& file, std::size_t largest) {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open", file);
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > largest) {
    fail("too large to read", file, EFBIG);
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) fail("cannot read", file);
    if (count == 0) break;
    // A file that grew after the size was checked.
    if (static_cast<std::size_t>(count) > largest - content.size()) fail("too large to read", file, EFBIG);
    content.append(buffer, static_cast<std::size_t>(count));
  }
  return content;
}

fs::path uniqueSiblingPath(const fs::path& target, std::string_view purpose) {
  std::string name(1, '.');
  name.append(target.filename().string()).append(1, '.').append(randomHex()).append(1, '.').append(purpose);
  return folderOf(target) / name;
}

fs::path writeSiblingFile(const fs::path& target, std::string_view bytes, std::string_view purpose) {
  const fs::path temporary = uniqueSiblingPath(target, purpose);
  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail("cannot create", temporary);
  try {
    writeAll(fd.get(), bytes, temporary);
    if (::fsync(fd.get()) != 0) fail("cannot flush", temporary);
    if (fd.close() != 0) fail("cannot write", temporary);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
  return temporary;
}

void writeFileAtomically(const fs::path& file, std::string_view bytes) {
  const fs::path temporary = writeSiblingFile(file, bytes, "tmp");
  const auto removeTemporaryAndFail = [&](const char* what, int error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    fail(what, file, error);
  };
  // A replaced file keeps the permissions its owner gave it.
  struct stat existing {};
  if (::stat(file.c_str(), &existing) == 0 && ::chmod(temporary.c_str(), existing.st_mode & 07777) != 0) {
    removeTemporaryAndFail("cannot set the mode of", errno);
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) removeTemporaryAndFail("cannot replace", errno);
  syncDirectory(folderOf(file));
}

void syncDirectory(const fs::path& folder) {
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot open folder", folder);
  if (::fsync(fd.get()) != 0) fail("cannot flush folder", folder);
}

std::optional<std::filesystem::path> runningExecutable() {
  std::error_code error;
  auto path = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace platform::sys
