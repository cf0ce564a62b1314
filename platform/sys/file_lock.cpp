#include "platform/sys/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/sys/cancellation.h"

namespace platform::sys {

namespace {

std::system_error lockError(int code, const std::string& what) {
  return std::system_error(code > 0 ? code : EIO, std::generic_category(), what);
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

}  // namespace

FileLock FileLock::acquire(const std::filesystem::path& file, std::stop_token stop, const Options& options) {
  checkCancellation(stop);
  bool waited = false;
  for (;;) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw lockError(errno, "Cannot open the lock file " + file.string());
    FileLock lock(fd, file, options.removeOnRelease);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error != EWOULDBLOCK && error != EINTR) throw lockError(error, "Cannot lock " + file.string());
      if (!waited) {
        waited = true;
        if (options.onWaiting) options.onWaiting();
      }
      if (!sleepUnlessStopped(stop, options.pollInterval)) {
        lock.removeOnRelease_ = false;  // not ours to delete
        throw CancellationError();
      }
    }
    if (options.removeOnRelease && !stillAtPath(fd, file)) {
      lock.removeOnRelease_ = false;
      continue;  // locked a file its holder deleted: lock the one there now
    }
    // Taken just as the caller gave up: release it again at once.
    checkCancellation(stop);
    return lock;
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
