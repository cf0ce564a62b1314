#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "talvex/distribution/updater.h"

// The update engine's dialogs as message boxes, and the application's one
// update controller wired to them.
namespace talvex {

class AppUpdates;

// Each dialog opens without blocking the event loop; the reply comes when
// the user closes it ("later" when it is closed without a choice or the
// application quits first). Main thread only.
class MessageBoxUpdateDriver final : public UpdateUserDriver {
 public:
  void showUpdateFound(const UpdateItem& item, bool userInitiated, std::function<void(UpdateChoice)> reply) override;
  void showUpToDate() override;
  void showReadyToInstall(const UpdateItem& item, std::function<void(UpdateChoice)> reply) override;
  void showUpdaterError(const UpdaterError& error) override;
};

// The controller of the running application: its bundle, the standard
// defaults, the shared telemetry and the GUI thread's executor, with the
// message boxes above and the "Update Settings" window. Call on the GUI
// thread once the QApplication exists; keep it for the run and let it go
// before the QApplication. `relaunch` starts an installed build the way the
// application ends a run (see UpdaterConfiguration::relaunch).
std::shared_ptr<AppUpdates> makeAppUpdates(std::function<void(const std::filesystem::path&)> relaunch);

}  // namespace talvex
