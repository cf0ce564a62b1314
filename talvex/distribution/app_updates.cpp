#include "talvex/distribution/app_updates.h"

#include <chrono>
#include <exception>
#include <utility>

#include "kestrelvox/shared/base/base64.h"
#include "talvex/telemetry/talvex_event.h"
#include "talvex/ui/models/talvex_signals.h"

namespace talvex {

namespace {

constexpr auto kRelaunchPollInterval = std::chrono::seconds(1);

const std::string kNotPublished = "Updates are not published for this build yet.";
const std::string kReviewBuild = "Updates are disabled in review builds.";
const std::string kRunning = "Updates use the internet. App content is never included in update checks.";
const std::string kInstalling = "Installing update\u2026";
const std::string kPostponed = "Update installation postponed. You can check again when ready.";
const std::string kUpToDate = "You're up to date.";
const std::string kNotInstalled = "The update was not installed. You can check for updates again.";
const std::string kWaitingForSessions =
    "Update ready. Waiting for open terminal and SSH sessions to close. An "
    "open connection may be idle.";
const std::string kWaitingForWork = "Update ready. Waiting for active work to finish.";

class UpdaterEngine final : public UpdateEngine {
 public:
  UpdaterEngine(UpdaterConfiguration configuration, platform::sys::DefaultsStore& defaults, UpdaterDelegate& delegate,
                std::shared_ptr<UpdateUserDriver> userDriver)
      : userDriver_(std::move(userDriver)), updater_(std::move(configuration), defaults, delegate, *userDriver_) {}

  void start() override { updater_.start(); }
  void checkForUpdates() override { updater_.checkForUpdates(); }
  void setAutomaticallyChecksForUpdates(bool on) override { updater_.setAutomaticallyChecksForUpdates(on); }
  void setAutomaticallyDownloadsUpdates(bool on) override { updater_.setAutomaticallyDownloadsUpdates(on); }
  void setSendsSystemProfile(bool on) override { updater_.setSendsSystemProfile(on); }
  UpdaterObservation observe(UpdaterProperty property, std::function<void(bool)> observer) override {
    return updater_.observe(property, std::move(observer));
  }

 private:
  std::shared_ptr<UpdateUserDriver> userDriver_;  // before the updater, which uses it until it is gone
  Updater updater_;
};

}  // namespace

UpdateEngineFactory updaterEngineFactory(UpdaterConfiguration configuration, platform::sys::DefaultsStore& defaults,
                                         std::shared_ptr<UpdateUserDriver> userDriver, MainExecutor& executor) {
  configuration.callbackExecutor = [&executor](std::function<void()> call) { executor.post(std::move(call)); };
  return [configuration = std::move(configuration), &defaults,
          userDriver = std::move(userDriver)](UpdaterDelegate& delegate) -> std::unique_ptr<UpdateEngine> {
    return std::make_unique<UpdaterEngine>(configuration, defaults, delegate, userDriver);
  };
}

std::shared_ptr<AppUpdates> AppUpdates::make(MainExecutor& executor, TalvexSignals& telemetry,
                                             platform::sys::Bundle bundle, UpdateEngineFactory engineFactory) {
  return std::make_shared<AppUpdates>(Key{}, executor, telemetry, std::move(bundle), std::move(engineFactory));
}

AppUpdates::AppUpdates(Key, MainExecutor& executor, TalvexSignals& telemetry, platform::sys::Bundle bundle,
                       UpdateEngineFactory engineFactory)
    : executor_(executor),
      telemetry_(telemetry),
      bundle_(std::move(bundle)),
      engineFactory_(std::move(engineFactory)),
      message_(kNotPublished),
      isBusy_([] { return true; }),
      pendingGeneration_(kestrelvox::Uuid::random()) {}

AppUpdates::~AppUpdates() {
  pendingRelaunch_.cancel();
  controller_.reset();
}

std::optional<std::string> AppUpdates::pendingWorkActionTitle() const {
  if (!hasPendingInstallation_.get()) return std::nullopt;
  return workActionTitle_;
}

bool AppUpdates::canCloseSessionsForUpdate() const {
  return hasPendingInstallation_.get() && static_cast<bool>(sessionClosureConfirmation_);
}

bool AppUpdates::hostIsBusy() const { return isBusy_(); }

void AppUpdates::start(BusyPredicate isBusy) {
  // Without a predicate nothing is known about the host, so it counts as busy.
  isBusy_ = isBusy ? std::move(isBusy) : BusyPredicate([] { return true; });
  if (started_) return;
  started_ = true;
  runGates();
}

void AppUpdates::runGates() {
  const auto identifier = bundle_.identifier().value_or("");
  if (bundle_.infoValue(kReviewLibraryInfoKey) || identifier.ends_with(".review")) {
    message_.set(kReviewBuild);
    return;
  }
  const auto feed = bundle_.infoString(kUpdateFeedUrlInfoKey);
  if (!feed || !isHttpsUpdateAddress(*feed)) return;
  const auto keyText = bundle_.infoString(kUpdatePublicKeyInfoKey);
  if (!keyText) return;
  const auto key = kestrelvox::decodeBase64(*keyText);
  if (!key || key->size() != 32) return;
  if (!engineFactory_) return;

  controller_ = engineFactory_(*this);
  if (!controller_) return;
  controller_->setSendsSystemProfile(false);
  bindMirror(UpdaterProperty::canCheckForUpdates, &AppUpdates::canCheck_);
  bindMirror(UpdaterProperty::automaticallyChecksForUpdates, &AppUpdates::automaticChecks_);
  bindMirror(UpdaterProperty::automaticallyDownloadsUpdates, &AppUpdates::automaticDownloads_);
  try {
    controller_->start();
  } catch (const std::exception& error) {
    message_.set("Updates could not start: " + std::string(error.what()));
    telemetry_.track(TalvexEvent::updateFailed);
    return;
  }
  available_.set(true);
  message_.set(kRunning);
}

void AppUpdates::bindMirror(UpdaterProperty property, Published<bool> AppUpdates::*mirror) {
  // Delivered on a later pass whatever thread the engine calls from, so the
  // first values never arrive inside `start`.
  observations_.push_back(
      controller_->observe(property, [weak = weak_from_this(), &executor = executor_, mirror](bool value) {
        executor.post([weak, mirror, value] {
          if (const auto self = weak.lock()) ((*self).*mirror).set(value);
        });
      }));
}

void AppUpdates::check() {
  if (!canCheckNow() || !controller_) return;
  controller_->checkForUpdates();
}

void AppUpdates::setAutomaticChecks(bool on) {
  if (controller_) controller_->setAutomaticallyChecksForUpdates(on);
}

void AppUpdates::setAutomaticDownloads(bool on) {
  if (controller_) controller_->setAutomaticallyDownloadsUpdates(on);
}

void AppUpdates::showPreferences() {
  if (preferencesPresenter_) preferencesPresenter_();
}

void AppUpdates::configurePendingWorkAction(std::string title, std::string message, Action action) {
  workActionTitle_ = std::move(title);
  workWaitingMessage_ = std::move(message);
  pendingWorkAction_ = std::move(action);
  hooksRevision_.set(hooksRevision_.get() + 1);
}

void AppUpdates::configureSessionClosureConfirmation(Confirmation confirmation) {
  sessionClosureConfirmation_ = std::move(confirmation);
  hooksRevision_.set(hooksRevision_.get() + 1);
}

void AppUpdates::resolvePendingWork() {
  if (!hasPendingInstallation_.get() || confirmingSessionClosure_ || !pendingWorkAction_) return;
  const auto generation = pendingGeneration_;
  const auto self = shared_from_this();  // the action may drop the host's last reference
  confirmingSessionClosure_ = true;
  const Action action = pendingWorkAction_;  // the action may configure another
  action();
  if (hasPendingInstallation_.get() && pendingGeneration_ == generation && !isBusy_() && pendingInstallHandler_) {
    installHeldUpdate();
  }
  confirmingSessionClosure_ = false;
}

void AppUpdates::closeSessionsAndInstallUpdate() {
  if (!hasPendingInstallation_.get() || confirmingSessionClosure_ || !sessionClosureConfirmation_) return;
  const auto generation = pendingGeneration_;
  const auto self = shared_from_this();
  confirmingSessionClosure_ = true;
  const bool busy = isBusy_();
  bool approved = true;
  if (busy) {
    const Confirmation confirmation = sessionClosureConfirmation_;
    approved = confirmation();
  }
  if (approved && hasPendingInstallation_.get() && pendingGeneration_ == generation) {
    sessionClosureApproved_ = busy;
    if (pendingInstallHandler_) installHeldUpdate();
  }
  confirmingSessionClosure_ = false;
}

bool AppUpdates::consumeSessionClosureApproval() { return std::exchange(sessionClosureApproved_, false); }

void AppUpdates::didFindValidUpdate(const UpdateItem&) { telemetry_.track(TalvexEvent::updateFound); }

void AppUpdates::didDownloadUpdate(const UpdateItem&) { telemetry_.track(TalvexEvent::updateDownloaded); }

void AppUpdates::willInstallUpdate(const UpdateItem& item) { telemetry_.recordUpdateInstallation(item.version); }

void AppUpdates::didAbortWithError(const UpdaterError& error) {
  clearPendingInstallation();
  sessionClosureApproved_ = false;
  telemetry_.clearUpdateInstallation();
  const bool ownDomain = error.domain() == kUpdaterErrorDomain;
  if (ownDomain && error.code() == UpdaterError::Code::noUpdateFound) {
    message_.set(kUpToDate);
  } else if (ownDomain && (error.code() == UpdaterError::Code::installationCancelled ||
                           error.code() == UpdaterError::Code::installationDeferred)) {
    message_.set(kPostponed);
  } else {
    message_.set(kNotInstalled);
    telemetry_.track(TalvexEvent::updateFailed);
  }
}

void AppUpdates::didFinishUpdateCycle(const std::optional<UpdaterError>& error) {
  const bool held = hasPendingInstallation_.get();
  clearPendingInstallation();
  sessionClosureApproved_ = false;
  if (held && !error) message_.set(kPostponed);
  // The new build is in place but did not start: the app runs on, and says
  // why rather than "Installing update…".
  if (error && error->domain() == kUpdaterErrorDomain && error->code() == UpdaterError::Code::relaunchFailed) {
    message_.set(error->what());
    telemetry_.track(TalvexEvent::updateFailed);
  }
}

bool AppUpdates::shouldPostponeRelaunch(const UpdateItem&, std::function<void()> resume) {
  clearPendingInstallation();
  sessionClosureApproved_ = false;
  if (!isBusy_()) return false;

  pendingInstallHandler_ = std::move(resume);
  hasPendingInstallation_.set(true);
  if (sessionClosureConfirmation_) {
    message_.set(kWaitingForSessions);
  } else if (workWaitingMessage_) {
    message_.set(*workWaitingMessage_);
  } else {
    message_.set(kWaitingForWork);
  }
  const auto generation = pendingGeneration_;
  // The first look comes on the next pass, then one a second: the host has
  // no way to say when it turns idle, so it is asked.
  executor_.post([weak = weak_from_this(), generation] {
    if (const auto self = weak.lock()) self->watchRelaunch(generation);
  });
  pendingRelaunch_ = executor_.scheduleRepeating(kRelaunchPollInterval, [weak = weak_from_this(), generation] {
    if (const auto self = weak.lock()) self->watchRelaunch(generation);
  });
  return true;
}

void AppUpdates::watchRelaunch(const kestrelvox::Uuid& generation) {
  if (!hasPendingInstallation_.get() || pendingGeneration_ != generation) return;
  if (confirmingSessionClosure_ || isBusy_()) return;
  if (pendingInstallHandler_) installHeldUpdate();
}

void AppUpdates::installHeldUpdate() {
  const auto handler = std::move(pendingInstallHandler_);
  clearPendingInstallation();
  message_.set(kInstalling);
  handler();
}

void AppUpdates::clearPendingInstallation() {
  pendingRelaunch_.cancel();
  pendingInstallHandler_ = nullptr;
  hasPendingInstallation_.set(false);
  pendingGeneration_ = kestrelvox::Uuid::random();
}

}  // namespace talvex
