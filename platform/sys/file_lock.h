#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <utility>

// An exclusive advisory lock on a lock file, for work that one writer at a
// time may do across threads and processes.
namespace platform::sys {

struct FileLockOptions {
  // How often a waiter tries again while another open holds the lock.
  std::chrono::milliseconds pollInterval{200};
  // Called before the first wait, at most once.
  std::function<void()> onWaiting;
  // Deletes the lock file while the lock is still held on release, so that
  // none is left behind. A waiter that took the lock on a file deleted
  // meanwhile notices it and locks the file now at the path, so every party
  // of such a lock must take it through FileLock.
  bool removeOnRelease = false;
};

// One held lock: the open lock file, locked with flock(2). The lock belongs
// to the open file description, so it excludes other opens of the file in
// this process (other threads) as well as other processes, and it dies with
// the process that holds it. Releasing it (on destruction) closes the file.
class FileLock {
 public:
  using Options = FileLockOptions;

  // Opens `file` (created empty with mode 0600 when missing; its folder must
  // exist) and takes the lock, waiting while another open holds it. Throws
  // std::system_error with the errno of a failed open or lock (EIO for an
  // unknown one), and CancellationError when `stop` is requested before or
  // while waiting (nothing is held then).
  static FileLock acquire(const std::filesystem::path& file, std::stop_token stop = {},
                          const Options& options = Options());

  FileLock(FileLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), file_(std::move(other.file_)), removeOnRelease_(other.removeOnRelease_) {}
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Lets go now; nothing happens when already released.
  void release() noexcept;

 private:
  FileLock(int fd, std::filesystem::path file, bool removeOnRelease)
      : fd_(fd), file_(std::move(file)), removeOnRelease_(removeOnRelease) {}

  int fd_ = -1;
  std::filesystem::path file_;
  bool removeOnRelease_ = false;
};

}  // namespace platform::sys
