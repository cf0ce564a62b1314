#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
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
  // of such a lock must take it through FileLock, and only a holder ever
  // deletes the file.
  bool removeOnRelease = false;
};

// A lock file that could not be opened or locked; code() holds the errno
// (EIO for an unknown one). what() names the file and says why.
class FileLockError : public std::system_error {
 public:
  FileLockError(int code, std::filesystem::path file, const std::string& action, std::string detail = {});
  const std::filesystem::path& file() const { return file_; }
  // The system's text for the code, followed by what was found at the file
  // when that explains it (its owner and mode, say).
  const std::string& reason() const { return reason_; }

 private:
  std::filesystem::path file_;
  std::string reason_;
};

// One held lock: the open lock file, locked with flock(2). The lock belongs
// to the open file description, so it excludes other opens of the file in
// this process (other threads) as well as other processes, and it dies with
// the process that holds it. Releasing it (on destruction) closes the file.
//
// A lock file is created empty, readable by everyone the folder's users
// share it with (mode 0644 before the umask), and opened read-only when it
// cannot be opened for writing: a lock needs no more, so a lock file that
// another user left behind does not keep the others out.
class FileLock {
 public:
  using Options = FileLockOptions;

  // Opens `file` (its folder must exist) and takes the lock, waiting while
  // another open holds it. Throws FileLockError for a failed open or lock,
  // and CancellationError when `stop` is requested before or while waiting
  // (nothing is held then).
  static FileLock acquire(const std::filesystem::path& file, std::stop_token stop = {},
                          const Options& options = Options());
  // The same without waiting: empty when another open holds the lock.
  static std::optional<FileLock> acquireIfFree(const std::filesystem::path& file, const Options& options = Options());

  FileLock(FileLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), file_(std::move(other.file_)), removeOnRelease_(other.removeOnRelease_) {}
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Lets go now; nothing happens when already released.
  void release() noexcept;

 private:
  FileLock(int fd, std::filesystem::path file) : fd_(fd), file_(std::move(file)) {}
  static std::optional<FileLock> take(const std::filesystem::path& file, const std::stop_token& stop,
                                      const Options& options, bool wait);

  int fd_ = -1;
  std::filesystem::path file_;
  // Set only once the lock is held on the file at the path: a failed or
  // abandoned attempt never deletes a file that another party holds.
  bool removeOnRelease_ = false;
};

}  // namespace platform::sys
