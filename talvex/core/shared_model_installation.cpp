#include "talvex/core/shared_model_installation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "kestrelvox/asr/parakeet/asr_models.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "talvex/core/local_transcriber.h"

namespace talvex {

namespace fs = std::filesystem;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(200);

std::system_error posixError(int code, const char* what) {
  return std::system_error(code > 0 ? code : EIO, std::generic_category(), what);
}

// Sleeps one poll interval; false when `stop` was requested.
bool sleepUnlessStopped(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock hold(mutex);
  never.wait_for(hold, stop, kPollInterval, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

InstallationLock InstallationLock::acquire(const fs::path& lockURL, const std::function<void()>& onWaiting,
                                           std::stop_token stop) {
  kestrelvox::checkCancellation(stop);
  fs::create_directories(lockURL.parent_path());
  const int fd = ::open(lockURL.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw posixError(errno, "Cannot open the model installation lock");
  InstallationLock lock(fd);
  bool waited = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK && error != EINTR) throw posixError(error, "Cannot lock the model installation");
    if (!waited) {
      waited = true;
      if (onWaiting) onWaiting();
    }
    if (!sleepUnlessStopped(stop)) throw kestrelvox::CancellationError();
  }
  // Taken just as the caller gave up: release it again at once.
  kestrelvox::checkCancellation(stop);
  return lock;
}

InstallationLock::~InstallationLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

void LocalTranscriber::install(const std::function<void()>& onWaitingForAnotherApp, std::stop_token stop,
                               const kestrelvox::DownloadProgressHandler& onProgress) {
  const fs::path folder = modelDirectory();
  const fs::path lockURL = folder.parent_path() / kParakeetInstallLockName;
  SharedModelInstallation::withExclusiveAccess(
      lockURL, onWaitingForAnotherApp,
      [&] {
        if (!isInstalled()) {
          kestrelvox::AsrModels::download(folder, false, kestrelvox::AsrModelVersion::v3,
                                          kestrelvox::ParakeetEncoderPrecision::int8, onProgress, stop);
        }
        kestrelvox::checkCancellation(stop);
        // A damaged installation is fetched once more; a set this machine
        // cannot run is reported as it is.
        prepare(stop, Repair::lockHeld, onProgress);
      },
      stop);
}

}  // namespace talvex
