#include "platform/sys/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/sys/cancellation.h"

namespace platform::sys {

namespace {

// Readable by the others who use the folder: a read-only open is enough for
// the lock, so they can take it even when the file is not theirs.
constexpr mode_t kLockFileMode = 0644;

// What the file system shows of `file` that explains a refused open.
std::string accessDetail(const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    return errno == ENOENT ? "it cannot be created in " + file.parent_path().string() : std::string();
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return "it belongs to uid " + std::to_string(info.st_uid) + " and has mode " + mode;
}

int openLockFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
  if (fd >= 0) return fd;
  const int error = errno;
  if (error == EACCES || error == EPERM || error == EROFS) {
    const int readOnly = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (readOnly >= 0) return readOnly;
    if (error != EROFS) throw FileLockError(error, file, "open", accessDetail(file));
  }
  throw FileLockError(error, file, "open");
}

// Sleeps `interval`; false when `stop` was requested.
bool sleepUnlessStopped(const std::stop_token& stop, std::chrono::milliseconds interval) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock hold(mutex);
  never.wait_for(hold, stop, interval, [] { return false; });
  return !stop.stop_requested();
}

// Whether the open `fd` is still the file at `path`: its holder may have
// deleted it (and another party made a new one) while we waited.
bool stillAtPath(int fd, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

std::string detailSuffix(const std::string& detail) { return detail.empty() ? std::string() : " (" + detail + ")"; }

}  // namespace

// A failure that leaves no errno of its own counts as an I/O error.
FileLockError::FileLockError(int code, std::filesystem::path file, const std::string& action, std::string detail)
    : std::system_error(code > 0 ? code : EIO, std::generic_category(),
                        "Cannot " + action + " the lock file " + file.string() + detailSuffix(detail)),
      file_(std::move(file)),
      reason_(this->code().message() + detailSuffix(detail)) {}

FileLock FileLock::acquire(const std::filesystem::path& file, std::stop_token stop, const Options& options) {
  return std::move(*take(file, stop, options, true));
}

std::optional<FileLock> FileLock::acquireIfFree(const std::filesystem::path& file, const Options& options) {
  return take(file, {}, options, false);
}

std::optional<FileLock> FileLock::take(const std::filesystem::path& file, const std::stop_token& stop,
                                       const Options& options, bool wait) {
  checkCancellation(stop);
  bool waited = false;
  for (;;) {
    FileLock lock(openLockFile(file), file);
    while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error != EWOULDBLOCK && error != EINTR) throw FileLockError(error, file, "lock");
      if (!wait) {
        if (error == EINTR) continue;
        return std::nullopt;
      }
      if (!waited) {
        waited = true;
        if (options.onWaiting) options.onWaiting();
      }
      if (!sleepUnlessStopped(stop, options.pollInterval)) throw CancellationError();
    }
    // Locked a file its holder deleted: lock the one there now.
    if (options.removeOnRelease && !stillAtPath(lock.fd_, file)) continue;
    lock.removeOnRelease_ = options.removeOnRelease;
    // Taken just as the caller gave up: release it again at once.
    checkCancellation(stop);
    return std::optional<FileLock>(std::move(lock));
  }
}

void FileLock::release() noexcept {
  if (fd_ < 0) return;
  // Deleted while still held, so no waiter can take a lock on it that a
  // newcomer at the path would not see.
  if (removeOnRelease_) ::unlink(file_.c_str());
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace platform::sys
