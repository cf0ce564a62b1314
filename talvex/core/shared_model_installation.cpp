#include "talvex/core/shared_model_installation.h"

#include <chrono>

#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "kestrelvox/asr/parakeet/asr_models.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "talvex/core/local_transcriber.h"

namespace talvex {

namespace fs = std::filesystem;

InstallationLock InstallationLock::acquire(const fs::path& lockURL, const std::function<void()>& onWaiting,
                                           std::stop_token stop) {
  kestrelvox::checkCancellation(stop);
  fs::create_directories(lockURL.parent_path());
  // The sibling applications lock the same file: it stays in place.
  platform::sys::FileLock::Options options;
  options.pollInterval = std::chrono::milliseconds(200);
  options.onWaiting = onWaiting;
  return InstallationLock(platform::sys::FileLock::acquire(lockURL, std::move(stop), options));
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
