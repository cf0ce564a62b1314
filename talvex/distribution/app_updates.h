#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"
#include "platform/sys/bundle.h"
#include "talvex/core/main_executor.h"
#include "talvex/core/published.h"
#include "talvex/distribution/updater.h"

namespace platform::sys {
class DefaultsStore;
}

// The application's update controller: decides whether this build gets
// updates at all, mirrors the engine's state for the views, and holds a
// downloaded update back while the host reports work in progress, installing
// it by itself once the host is idle again.
namespace talvex {

class TalvexSignals;

// Marks a review build: present with any value, updates are off.
inline constexpr std::string_view kReviewLibraryInfoKey = "TalvexReviewLibrary";

// The update engine as the controller drives it. `Updater` is the real one;
// tests play its callbacks by hand.
class UpdateEngine {
 public:
  virtual ~UpdateEngine() = default;
  // Throws an exception whose what() describes why the engine cannot run.
  virtual void start() = 0;
  virtual void checkForUpdates() = 0;
  virtual void setAutomaticallyChecksForUpdates(bool on) = 0;
  virtual void setAutomaticallyDownloadsUpdates(bool on) = 0;
  virtual void setSendsSystemProfile(bool on) = 0;
  // Calls `observer` with the value now and after every change.
  [[nodiscard]] virtual UpdaterObservation observe(UpdaterProperty property, std::function<void(bool)> observer) = 0;
};

// Makes the engine, not started, reporting to `delegate`; every delegate
// call must arrive on the main executor.
using UpdateEngineFactory = std::function<std::unique_ptr<UpdateEngine>(UpdaterDelegate& delegate)>;

// The real engine over `configuration`, its calls delivered through
// `executor`. `defaults`, `userDriver` and `executor` must outlive what the
// factory makes.
UpdateEngineFactory updaterEngineFactory(UpdaterConfiguration configuration, platform::sys::DefaultsStore& defaults,
                                         std::shared_ptr<UpdateUserDriver> userDriver, MainExecutor& executor);

// Main thread only: every operation, every engine callback (delivered by the
// executor) and the relaunch watcher.
class AppUpdates final : public UpdaterDelegate, public std::enable_shared_from_this<AppUpdates> {
 public:
  using BusyPredicate = std::function<bool()>;
  using Action = std::function<void()>;
  using Confirmation = std::function<bool()>;

  // Not started: nothing available, the host counted as busy. `bundle`
  // gives the review marker and the feed's address and key; `telemetry` must
  // outlive the controller.
  static std::shared_ptr<AppUpdates> make(MainExecutor& executor, TalvexSignals& telemetry,
                                          platform::sys::Bundle bundle, UpdateEngineFactory engineFactory);
  ~AppUpdates() override;
  AppUpdates(const AppUpdates&) = delete;
  AppUpdates& operator=(const AppUpdates&) = delete;

  // The engine started; every update control is enabled only while true.
  const Published<bool>& available() const { return available_; }
  // Mirrors of the engine's state, arriving on a later pass of the executor.
  const Published<bool>& canCheck() const { return canCheck_; }
  const Published<bool>& automaticChecks() const { return automaticChecks_; }
  const Published<bool>& automaticDownloads() const { return automaticDownloads_; }
  // The status text of the update controls and notices.
  const Published<std::string>& message() const { return message_; }
  // A downloaded update waits for its relaunch.
  const Published<bool>& hasPendingInstallation() const { return hasPendingInstallation_; }
  // Moves on whenever a host hook is configured, so views redraw.
  const Published<std::uint64_t>& hooksRevision() const { return hooksRevision_; }

  const std::optional<std::string>& workActionTitle() const { return workActionTitle_; }
  bool hasSessionClosureConfirmation() const { return static_cast<bool>(sessionClosureConfirmation_); }
  // The work action's title while an installation is pending.
  std::optional<std::string> pendingWorkActionTitle() const;
  bool canCloseSessionsForUpdate() const;
  // What enables "Check for Updates…" and the work-action command.
  bool canCheckNow() const { return available_.get() && canCheck_.get(); }
  bool canResolvePendingWork() const { return hasPendingInstallation_.get() && workActionTitle_.has_value(); }
  // Asks the host's busy predicate (true before `start`).
  bool hostIsBusy() const;

  // Stores the predicate on every call; the first call alone runs the gates
  // and starts the engine.
  void start(BusyPredicate isBusy);
  // A check the user asked for; nothing unless available and a check can
  // start now.
  void check();
  void setAutomaticChecks(bool on);
  void setAutomaticDownloads(bool on);

  // Who shows the "Update Settings" window (the window system's side).
  void setPreferencesPresenter(Action presenter) { preferencesPresenter_ = std::move(presenter); }
  void showPreferences();

  // Host hooks. The work action ends the work that holds an update; the
  // confirmation asks the user to close open sessions (true: approved).
  void configurePendingWorkAction(std::string title, std::string message, Action action);
  void resolvePendingWork();
  void configureSessionClosureConfirmation(Confirmation confirmation);
  void closeSessionsAndInstallUpdate();
  // Whether the user approved closing sessions for this update; once.
  bool consumeSessionClosureApproval();

  // UpdaterDelegate.
  std::vector<std::string> allowedSystemProfileKeys() override { return {}; }
  void didFindValidUpdate(const UpdateItem& item) override;
  void didDownloadUpdate(const UpdateItem& item) override;
  void willInstallUpdate(const UpdateItem& item) override;
  void didAbortWithError(const UpdaterError& error) override;
  void didFinishUpdateCycle(const std::optional<UpdaterError>& error) override;
  bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> resume) override;

 private:
  struct Key {};

 public:
  AppUpdates(Key, MainExecutor& executor, TalvexSignals& telemetry, platform::sys::Bundle bundle,
             UpdateEngineFactory engineFactory);

 private:
  void runGates();
  void bindMirror(UpdaterProperty property, Published<bool> AppUpdates::*mirror);
  void watchRelaunch(const kestrelvox::Uuid& generation);
  void installHeldUpdate();
  void clearPendingInstallation();

  MainExecutor& executor_;
  TalvexSignals& telemetry_;
  platform::sys::Bundle bundle_;
  UpdateEngineFactory engineFactory_;

  Published<bool> available_{false};
  Published<bool> canCheck_{false};
  Published<std::string> message_;
  Published<bool> automaticChecks_{false};
  Published<bool> automaticDownloads_{false};
  Published<bool> hasPendingInstallation_{false};
  Published<std::uint64_t> hooksRevision_{0};

  bool started_ = false;
  BusyPredicate isBusy_;
  MainTimer pendingRelaunch_;
  std::function<void()> pendingInstallHandler_;
  kestrelvox::Uuid pendingGeneration_;
  Confirmation sessionClosureConfirmation_;
  bool confirmingSessionClosure_ = false;
  bool sessionClosureApproved_ = false;
  Action pendingWorkAction_;
  std::optional<std::string> workActionTitle_;
  std::optional<std::string> workWaitingMessage_;
  Action preferencesPresenter_;
  std::vector<UpdaterObservation> observations_;
  // Last: gone first, so no engine call reaches a half-destroyed controller.
  std::unique_ptr<UpdateEngine> controller_;
};

}  // namespace talvex
