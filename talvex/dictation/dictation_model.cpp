#include "talvex/dictation/dictation_model.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/download/download_error.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "platform/net/net_error.h"
#include "platform/sys/defaults_store.h"
#include "talvex/core/recording_history.h"
#include "talvex/core/text_utilities.h"
#include "talvex/ui/models/microphone_controller.h"

// The model's state, its settings, its start-up and the preparation of the
// Parakeet model. The road of a dictation is in dictation_road.cpp, the
// history's operations in dictation_history.cpp.
namespace talvex {
namespace {

namespace keys {
constexpr const char* target = "target";
constexpr const char* engine = "engine";
constexpr const char* mode = "mode";
constexpr const char* shortcutEnabled = "shortcutEnabled";
constexpr const char* shortcutPreset = "dictationShortcutPreset";
constexpr const char* translationShortcutEnabled = "translationShortcutEnabled";
constexpr const char* autoInsert = "autoInsert";
}  // namespace keys

namespace texts {
constexpr const char* ready = "Ready to listen";
constexpr const char* loadingHistory = "Loading history\u2026";
constexpr const char* historyFailed = "Could not load history";
constexpr const char* openFailed = "Could not open history: ";
constexpr const char* preparationFailed =
    "Could not prepare Parakeet. Your audio can still be saved. Try preparing again.";
constexpr const char* installing = "Downloading and preparing Parakeet\u2026";
constexpr const char* waitingForAnotherApp = "Another Talvex app is setting up Parakeet\u2026";
constexpr const char* installed = "Parakeet is ready for offline dictation";
constexpr const char* installFailed = "Could not prepare the model";
}  // namespace texts

template <typename T>
void require(const T& service, const char* name) {
  if (!service) throw std::invalid_argument(std::string("DictationModel needs its ") + name);
}

}  // namespace

std::shared_ptr<DictationModel> DictationModel::make(DictationModelServices services) {
  require(services.defaults, "defaults");
  require(services.microphoneState, "microphoneState");
  require(services.transcriber, "transcriber");
  require(services.textProcessor, "textProcessor");
  require(services.microphone, "microphone");
  require(services.hotKeys, "hotKeys");
  require(services.openLibrary, "openLibrary");
  require(services.insertion, "insertion");
  require(services.captureAccess, "captureAccess");
  require(services.makePlayer, "makePlayer");
  require(services.makeOverlay, "makeOverlay");
  require(services.track, "track");
  require(services.presentStartupFailure, "presentStartupFailure");
  require(services.exit, "exit");
  auto model = std::make_shared<DictationModel>(Key{}, std::move(services));
  if (!model->openLibrary()) return nullptr;
  model->start();
  return model;
}

DictationModel::DictationModel(Key, DictationModelServices services)
    : services_(std::move(services)), defaults_(*services_.defaults) {
  MainExecutor& executor = services_.executor;
  modelReady_.set(false);
  readSettings();

  microphoneState_ = services_.microphoneState;
  transcriber_ = services_.transcriber;
  textProcessor_ = services_.textProcessor;
  microphone_ = services_.microphone;
  hotKeys_ = services_.hotKeys;
  shortcut_ = std::make_unique<DictationShortcut>(kDictationHotKeyID, executor, *hotKeys_);
  translationShortcut_ = std::make_unique<DictationShortcut>(kTranslationHotKeyID, executor, *hotKeys_);
  insertionService_ = services_.insertion;
  captureAccess_ = services_.captureAccess;
  playbackDelegate_ = DictationPlaybackDelegate::make(executor);
  modelReady_.set(transcriber_->isInstalled());
}

DictationModel::~DictationModel() {
  if (job_) job_->stop.request_stop();
  job_.reset();
  historyWorker_ = {};
  languagesWorker_ = {};
  preloadWorker_ = {};
}

void DictationModel::readSettings() {
  target_.set(defaults_.string(keys::target).value_or("original"));
  engine_.set(defaults_.string(keys::engine) == "Apple Speech" ? EngineChoice::apple : EngineChoice::parakeet);
  mode_.set(restoredDictationMode(defaults_.string(keys::mode)));
  shortcutEnabled_.set(defaults_.boolean(keys::shortcutEnabled).value_or(false));
  shortcutPreset_.set(restoredDictationShortcutPreset(defaults_));
  translationShortcutEnabled_.set(defaults_.boolean(keys::translationShortcutEnabled).value_or(false));
  autoInsert_.set(defaults_.boolean(keys::autoInsert).value_or(true));
}

bool DictationModel::openLibrary() {
  try {
    library_.emplace(services_.openLibrary());
    return true;
  } catch (const std::exception& error) {
    services_.presentStartupFailure(std::string(texts::openFailed) + error.what());
    services_.exit(1);
    return false;
  }
}

void DictationModel::start() {
  setStatus(texts::loadingHistory, std::nullopt);
  startHistoryTask();
  const std::weak_ptr<DictationModel> weak = weak_from_this();
  const auto call = [weak](void (DictationModel::*operation)(bool), bool translation) {
    return [weak, operation, translation] {
      if (const auto model = weak.lock()) ((*model).*operation)(translation);
    };
  };
  shortcut_->setOnPress(call(&DictationModel::shortcutPressed, false));
  shortcut_->setOnRelease(call(&DictationModel::shortcutReleased, false));
  translationShortcut_->setOnPress(call(&DictationModel::shortcutPressed, true));
  translationShortcut_->setOnRelease(call(&DictationModel::shortcutReleased, true));
  const auto showError = [weak](Published<std::optional<std::string>> DictationModel::*error,
                                std::optional<std::string> shown) {
    return [weak, error, shown] {
      if (const auto model = weak.lock()) ((*model).*error).set(shown);
    };
  };
  shortcut_->setOnLost(showError(&DictationModel::shortcutError_, kShortcutLost));
  translationShortcut_->setOnLost(showError(&DictationModel::translationShortcutError_, kShortcutLost));
  shortcut_->setOnBound(showError(&DictationModel::shortcutError_, std::nullopt));
  translationShortcut_->setOnBound(showError(&DictationModel::translationShortcutError_, std::nullopt));
  microphone_->setOnError([weak](const std::string& message) {
    if (const auto model = weak.lock()) model->captureFailed(message);
  });
  configureShortcuts();
  microphoneState_->start();
  prepareParakeet();
  startLanguagesTask();
}

void DictationModel::post(std::function<void(DictationModel&)> task, MainExecutor::Duration delay) {
  auto run = [weak = weak_from_this(), task = std::move(task)] {
    if (const auto model = weak.lock()) task(*model);
  };
  if (delay > MainExecutor::Duration::zero()) {
    services_.executor.postAfter(delay, std::move(run));
  } else {
    services_.executor.post(std::move(run));
  }
}

void DictationModel::startHistoryTask() {
  historyWorker_ = std::jthread([this, library = *library_, transcriber = transcriber_](std::stop_token) {
    std::vector<Recording> loaded;
    std::exception_ptr failure;
    try {
      loaded = library.load(true);
    } catch (...) {
      failure = std::current_exception();
    }
    // A download an earlier run left unfinished is no failure either, but
    // the start says that the next one goes on from it.
    const bool unfinished = transcriber->hasUnfinishedDownload();
    post([loaded = std::move(loaded), failure, unfinished](DictationModel& model) {
      if (failure) {
        model.error_.set(errorDescription(failure));
        model.setStatus(texts::historyFailed, std::nullopt);
      } else {
        model.history_.set(loaded);
        model.selected_.set(loaded.empty() ? std::nullopt : std::optional(loaded.front().id));
        model.setStatus(unfinished && !model.modelReady_.get() ? kDownloadUnfinished : texts::ready, std::nullopt);
      }
      model.loadingHistory_.set(false);
      // Each in turn: a second toggle stops (or calls off) what the first
      // one started.
      std::deque<PendingCommand> commands = std::exchange(model.pendingCommands_, {});
      for (PendingCommand& command : commands) model.toggleFromCommand(command.translation, std::move(command.answer));
    });
  });
}

void DictationModel::startLanguagesTask() {
  languagesWorker_ = std::jthread([this, processor = textProcessor_](std::stop_token) {
    std::vector<LanguageOption> languages;
    try {
      languages = processor->languages();
    } catch (const std::exception&) {
      // An unavailable service simply offers no languages.
    }
    post([languages = std::move(languages)](DictationModel& model) { model.languages_.set(languages); });
  });
}

bool DictationModel::idle() const { return !loadingHistory_.get() && phase() == DictationPhase::idle; }

void DictationModel::setStatus(const std::string& text) { setStatus(text, statusTranslation_); }

void DictationModel::setStatus(const std::string& text, std::optional<bool> translation) {
  status_.set(text);
  if (translation != true) dictationStatus_.set(text);
  if (translation != false) translationStatus_.set(text);
}

void DictationModel::setPhase(DictationPhase phase) {
  DictationLifecycle lifecycle = lifecycle_.get();
  lifecycle.phase = phase;
  lifecycle_.set(lifecycle);
}

void DictationModel::upsert(const Recording& recording) {
  std::vector<Recording> history = history_.get();
  RecordingHistory::upsert(recording, history);
  history_.set(std::move(history));
}

// ---- Settings ----

void DictationModel::setTarget(const std::string& target) {
  target_.set(target);
  defaults_.setString(keys::target, target);
}

void DictationModel::setEngine(EngineChoice engine) {
  engine_.set(engine);
  defaults_.setString(keys::engine, engine.rawValue());
  prepareParakeet();
}

void DictationModel::setMode(DictationMode mode) {
  mode_.set(mode);
  defaults_.setString(keys::mode, toString(mode));
}

void DictationModel::setShortcutEnabled(bool enabled) {
  shortcutEnabled_.set(enabled);
  defaults_.setBool(keys::shortcutEnabled, enabled);
  configureShortcuts();
}

void DictationModel::setShortcutPreset(DictationShortcutPreset preset) {
  shortcutPreset_.set(preset);
  defaults_.setString(keys::shortcutPreset, rawValue(preset));
  configureShortcuts();
}

void DictationModel::setTranslationShortcutEnabled(bool enabled) {
  translationShortcutEnabled_.set(enabled);
  defaults_.setBool(keys::translationShortcutEnabled, enabled);
  configureShortcuts();
}

void DictationModel::setAutoInsert(bool enabled) {
  autoInsert_.set(enabled);
  defaults_.setBool(keys::autoInsert, enabled);
}

bool DictationModel::shortcutsByCommand() const { return hotKeys_->globalHotKeysUnavailable(); }

void DictationModel::configureShortcuts() {
  if (shortcutsByCommand()) {
    // Nothing to register: the settings show the commands to bind.
    shortcut_->unregister();
    translationShortcut_->unregister();
    shortcutError_.set(std::nullopt);
    translationShortcutError_.set(std::nullopt);
    return;
  }
  if (shortcutEnabled_.get()) {
    const DictationShortcutPreset preset = shortcutPreset_.get();
    shortcutError_.set(shortcut_->registerShortcut(keyCode(preset), modifiers(preset)));
  } else {
    shortcut_->unregister();
    shortcutError_.set(std::nullopt);
  }
  if (translationShortcutEnabled_.get()) {
    translationShortcutError_.set(
        translationShortcut_->registerShortcut(TranslationShortcut::keyCode, TranslationShortcut::modifiers));
  } else {
    translationShortcut_->unregister();
    translationShortcutError_.set(std::nullopt);
  }
}

// ---- Model preparation ----

void DictationModel::prepareParakeet() {
  if (engine_.get() != EngineChoice::parakeet) return;
  // A damaged set is prepared by downloading it again, which resumes a
  // cancelled repair that left the set incomplete.
  if (!transcriber_->isInstalled() && !parakeetDamaged_.get()) return;
  if (preparingParakeet_.get() || parakeetPrepared_.get()) return;
  preparingParakeet_.set(true);
  preparationError_.set(std::nullopt);
  preparationCanceled_.set(false);
  preloadWorker_ = std::jthread([this, transcriber = transcriber_](std::stop_token stop) {
    const auto relay = std::make_shared<DownloadRelay>(&DictationModel::repairDownload_);
    bool loaded = false;
    bool damaged = false;
    bool canceled = false;
    try {
      transcriber->preload(stop, relayDownload(relay));
      loaded = true;
    } catch (const TranscriptionError& error) {
      damaged = error.kind() == TranscriptionError::Kind::modelDamaged;
    } catch (const std::exception&) {
      canceled = stop.stop_requested() && kestrelvox::isCancellation(std::current_exception());
    }
    post([loaded, damaged, canceled, relay](DictationModel& model) {
      model.endDownload(*relay);
      if (loaded) {
        model.parakeetPrepared_.set(true);
        // A repair may have completed a set the file check found incomplete:
        // the page must not go on offering to set it up.
        model.modelReady_.set(true);
        model.parakeetDamaged_.set(false);
        model.preparingParakeet_.set(false);
        model.repaired();
        return;
      } else if (canceled) {
        // The user's choice, not a failure: the set stays damaged, and what
        // arrived stays for the next preparation.
        model.preparationCanceled_.set(true);
      } else {
        model.preparationError_.set(damaged ? kModelDamaged : texts::preparationFailed);
      }
      if (!canceled) model.parakeetDamaged_.set(damaged);
      model.preparingParakeet_.set(false);
    });
  });
}

void DictationModel::cancelPreparation() {
  if (preparingParakeet_.get()) preloadWorker_.request_stop();
}

namespace {

// The hub's address cannot be reached: a sentence a user understands, the
// transport's text in the log.
bool hubUnreachable(const std::exception_ptr& failure, std::string& detail) {
  try {
    std::rethrow_exception(failure);
  } catch (const kestrelvox::DownloadError& error) {
    return error.underlying() && hubUnreachable(error.underlying(), detail);
  } catch (const platform::net::NetError& error) {
    using Code = platform::net::NetError::Code;
    switch (error.code()) {
      case Code::cannotFindHost:
      case Code::cannotConnectToHost:
      case Code::dnsLookupFailed:
      case Code::notConnectedToInternet:
      case Code::networkConnectionLost:
      case Code::timedOut:
        detail = std::string(error.what()) + " " + error.detail();
        return true;
      default:
        return false;
    }
  } catch (...) {
    return false;
  }
}

std::string installFailureText(const std::exception_ptr& failure) {
  std::string detail;
  if (hubUnreachable(failure, detail)) {
    kestrelvox::AppLogger("DictationModel").error("Model download failed: " + detail);
    return std::string(DictationModel::kHubUnreachable);
  }
  return errorDescription(failure);
}

}  // namespace

std::optional<ModelDownloadProgress> ModelDownloadProgress::of(const kestrelvox::DownloadProgress& report) {
  const kestrelvox::DownloadPhase& phase = report.phase;
  if (phase.kind != kestrelvox::DownloadPhase::Kind::downloading || phase.totalFiles < 1) return std::nullopt;
  ModelDownloadProgress progress;
  if (report.totalBytes > 0) {
    progress.bytes = std::clamp<std::int64_t>(report.completedBytes, 0, report.totalBytes);
    progress.totalBytes = report.totalBytes;
    progress.fraction = static_cast<double>(progress.bytes) / static_cast<double>(progress.totalBytes);
  } else {
    progress.fraction = std::clamp(static_cast<double>(phase.completedFiles) / phase.totalFiles, 0.0, 1.0);
  }
  return progress;
}

// Carries a download's reports to the main thread: at most one update queued
// at a time and at most one per interval, always with the latest report, so a
// fast download neither floods the main thread nor leaves a stale figure
// behind. The hub may report every few kilobytes, from its own threads.
struct DictationModel::DownloadRelay {
  using Clock = std::chrono::steady_clock;

  explicit DownloadRelay(DownloadShown target) : target(target) {}

  // Where the reports are shown.
  const DownloadShown target;
  std::mutex mutex;
  std::optional<ModelDownloadProgress> latest;
  bool queued = false;
  // The work has ended: an update still queued shows nothing.
  bool ended = false;
  std::optional<Clock::time_point> shownAt;
};

kestrelvox::DownloadProgressHandler DictationModel::relayDownload(const std::shared_ptr<DownloadRelay>& relay) {
  return [this, relay](const kestrelvox::DownloadProgress& report) {
    MainExecutor::Duration delay = MainExecutor::Duration::zero();
    {
      std::lock_guard lock(relay->mutex);
      relay->latest = ModelDownloadProgress::of(report);
      if (relay->queued) return;
      relay->queued = true;
      if (relay->shownAt) delay = *relay->shownAt + kDownloadProgressInterval - DownloadRelay::Clock::now();
    }
    post(
        [relay](DictationModel& model) {
          std::optional<ModelDownloadProgress> shown;
          {
            std::lock_guard lock(relay->mutex);
            if (relay->ended) return;
            relay->queued = false;
            relay->shownAt = DownloadRelay::Clock::now();
            shown = relay->latest;
          }
          (model.*relay->target).set(shown);
        },
        delay);
  };
}

void DictationModel::endDownload(DownloadRelay& relay) {
  {
    std::lock_guard lock(relay.mutex);
    relay.ended = true;
  }
  (this->*relay.target).set(std::nullopt);
}

void DictationModel::setupModel() {
  if (loadingHistory_.get() || phase() != DictationPhase::idle) return;
  error_.set(std::nullopt);
  setPhase(DictationPhase::processing);
  setStatus(texts::installing, std::nullopt);
  modelDownload_.set(std::nullopt);
  Job& job = job_.emplace();
  job.id = ++jobCount_;
  job.worker = std::jthread([this, transcriber = transcriber_, stop = job.stop.get_token()] {
    const auto relay = std::make_shared<DownloadRelay>(&DictationModel::modelDownload_);
    std::exception_ptr failure;
    try {
      transcriber->install(
          [this] {
            post([](DictationModel& model) { model.setStatus(texts::waitingForAnotherApp, std::nullopt); });
          },
          stop,
          relayDownload(relay));
    } catch (...) {
      failure = std::current_exception();
    }
    post([failure, relay](DictationModel& model) {
      model.endDownload(*relay);
      if (failure && kestrelvox::isCancellation(failure)) {
        // The user's choice, not a failure: the partial files stay.
        model.setStatus(kDownloadCanceled, std::nullopt);
      } else if (failure) {
        model.error_.set(installFailureText(failure));
        model.setStatus(texts::installFailed, std::nullopt);
      } else {
        model.modelReady_.set(true);
        model.parakeetPrepared_.set(true);
        model.preparationError_.set(std::nullopt);
        model.parakeetDamaged_.set(false);
        model.preparationCanceled_.set(false);
        model.setStatus(texts::installed, std::nullopt);
      }
      model.finish();
      if (!failure) model.repaired();
    });
  });
}

void DictationModel::shutdown() {
  microphoneState_->stop();
  shortcut_->unregister();
  translationShortcut_->unregister();
  if (player_) player_->stop();
  if (overlay_) overlay_->hide();
  timer_.cancel();
}

void DictationModel::resume() {
  configureShortcuts();
  microphoneState_->start();
}

}  // namespace talvex
