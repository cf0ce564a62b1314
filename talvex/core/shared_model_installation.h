#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "platform/sys/file_lock.h"

// The Parakeet model folder is shared with the sibling applications of the
// family; installing it is serialised across processes with an advisory
// whole-file lock (flock) on a lock file beside the model folder.
namespace talvex {

// The lock file's name in the engine's models directory.
inline constexpr const char* kParakeetInstallLockName = ".talvex-parakeet-v3.install.lock";

// One held installation lock: the open lock file, locked exclusively. Closing
// it (on destruction) releases the lock.
class InstallationLock {
 public:
  // Creates the lock file's folder and the file (empty, readable by the
  // other users of the folder, as platform::sys::FileLock makes it) when
  // missing, then takes the lock, polling every 0.2 s while another open of
  // the file holds it; `onWaiting` is called before the first wait, at most
  // once. Throws the folder's filesystem error, platform::sys::FileLockError
  // (a std::system_error with the errno, naming the file) for a failed open
  // or lock, and kestrelvox::CancellationError when `stop` is requested
  // before or while waiting (the file is then closed, nothing locked).
  static InstallationLock acquire(const std::filesystem::path& lockURL, const std::function<void()>& onWaiting,
                                  std::stop_token stop);

 private:
  explicit InstallationLock(platform::sys::FileLock held) : held_(std::move(held)) {}
  platform::sys::FileLock held_;
};

struct SharedModelInstallation {
  // Runs `operation` while holding the installation lock of `lockURL` and
  // returns its result; the lock is released whether it returns or throws.
  template <typename Operation>
  static std::invoke_result_t<Operation&> withExclusiveAccess(const std::filesystem::path& lockURL,
                                                              const std::function<void()>& onWaiting,
                                                              Operation&& operation, std::stop_token stop = {}) {
    const InstallationLock held = InstallationLock::acquire(lockURL, onWaiting, std::move(stop));
    return operation();
  }
};

}  // namespace talvex
