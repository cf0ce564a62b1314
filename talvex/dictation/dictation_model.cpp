#include "talvex/dictation/dictation_model.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <utility>
#include <variant>

#include "platform/audio/audio_capture_access.h"
#include "platform/desktop/x11_hot_key_service.h"
#include "platform/sys/bundle.h"
#include "platform/sys/cancellation.h"
#include "platform/sys/defaults_store.h"
#include "talvex/core/library_location.h"
#include "talvex/core/recording_history.h"
#include "talvex/dictation/capture_error.h"
#include "talvex/ui/models/microphone_controller.h"
#include "talvex/ui/models/pulse_audio_input_devices.h"
#include "talvex/ui/models/talvex_signals.h"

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
constexpr const char* noTargetForHotKey = "Choose a target language in Translate before using Alt+Super+T.";
constexpr const char* noTargetForButton = "Choose a target language in Translate before recording.";
constexpr const char* noTargetForRetry = "Choose a target language before translating.";
constexpr const char* preparingMicrophone = "Preparing microphone\u2026";
constexpr const char* startCanceled = "Dictation canceled";
constexpr const char* listening = "Listening\u2026";
constexpr const char* recordingCanceled = "Dictation canceled. Audio remains in History.";
constexpr const char* captureFailed = "Could not complete dictation";
constexpr const char* transcribing = "Transcribing on this computer\u2026";
constexpr const char* copiedWithoutField =
    "Text copied. To insert automatically, start with your shortcut in an editable field.";
constexpr const char* fieldChanged = "The field changed or does not allow insertion. Text copied for pasting.";
constexpr const char* enableAccessibility = "Text copied. Enable Accessibility to insert at your cursor.";
constexpr const char* accessibilityNeeded =
    "Talvex Dictation needs desktop accessibility (AT-SPI) in an X11 session to insert text into other apps. "
    "Your text is copied and saved in History.";
constexpr const char* canceling = "Canceling\u2026";
constexpr const char* processingCanceled = "Processing canceled. Your audio and available text are saved.";
constexpr const char* tryAgain = "Audio saved. You can try again.";
constexpr const char* copied = "Text copied";
}  // namespace texts

constexpr auto kLevelInterval = std::chrono::milliseconds(150);
constexpr const char* kTranslationJob = "translation";

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace

// The processing worker's result: the text to deliver, or the failure's
// message (and the language pair to prepare when packs are missing).
struct DictationModel::ProcessingOutcome {
  std::uint64_t job = 0;
  std::optional<std::string> text;
  std::string failure;
  std::optional<LanguagePair> missingLanguages;
  // The recording as last saved, when that save succeeded.
  std::optional<Recording> saved;
  std::optional<InsertionTarget> insert;
  bool expectsInsertion = false;
};

// ---- Construction ----

std::shared_ptr<DictationModel> DictationModel::make(DictationModelServices services) {
  auto model = std::make_shared<DictationModel>(Key{}, std::move(services));
  if (!model->openLibrary()) return nullptr;
  model->start();
  return model;
}

DictationModel::DictationModel(Key, DictationModelServices services)
    : services_(std::move(services)),
      defaults_(services_.defaults ? *services_.defaults : platform::sys::DefaultsStore::standard()) {
  MainExecutor& executor = services_.executor;
  modelReady_.set(false);
  readSettings();

  microphoneState_ = services_.microphoneState
                         ? services_.microphoneState
                         : MicrophoneController::make(executor, std::make_shared<PulseAudioInputDevices>());
  transcriber_ = services_.transcriber ? services_.transcriber : DictationTranscriber::local();
  textProcessor_ = services_.textProcessor ? services_.textProcessor : DictationTextProcessor::local();
  microphone_ = services_.microphone ? services_.microphone : DictationRecorder::microphone(executor);
  hotKeys_ = services_.hotKeys ? services_.hotKeys : std::make_shared<platform::desktop::X11HotKeyService>();
  shortcut_ = std::make_unique<DictationShortcut>(kDictationHotKeyID, executor, *hotKeys_);
  translationShortcut_ = std::make_unique<DictationShortcut>(kTranslationHotKeyID, executor, *hotKeys_);
  insertionService_ =
      services_.insertion ? services_.insertion : DictationInsertion::system(executor, services_.pasteboard);
  captureAccess_ = services_.captureAccess ? services_.captureAccess
                                           : std::make_shared<platform::audio::SystemAudioCaptureAccess>();
  if (!services_.makePlayer) services_.makePlayer = DictationPlayer::open;
  if (!services_.track) services_.track = [](TalvexEvent event) { TalvexSignals::shared().track(event); };
  if (!services_.presentStartupFailure) {
    services_.presentStartupFailure = [](const std::string& message) { std::cerr << message << std::endl; };
  }
  if (!services_.exit) services_.exit = [](int status) { std::exit(status); };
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
  const auto storedBool = [this](const char* key) -> std::optional<bool> {
    const auto value = defaults_.object(key);
    if (value && std::holds_alternative<bool>(*value)) return std::get<bool>(*value);
    return std::nullopt;
  };
  shortcutEnabled_.set(storedBool(keys::shortcutEnabled).value_or(false));
  shortcutPreset_.set(restoredDictationShortcutPreset(defaults_));
  translationShortcutEnabled_.set(storedBool(keys::translationShortcutEnabled).value_or(false));
  autoInsert_.set(storedBool(keys::autoInsert).value_or(true));
}

bool DictationModel::openLibrary() {
  try {
    if (services_.openLibrary) {
      library_.emplace(services_.openLibrary());
    } else {
      library_.emplace(LibraryLocation::root(kLibraryFolder, platform::sys::Bundle::main()));
    }
    return true;
  } catch (const std::exception& error) {
    services_.presentStartupFailure(std::string(texts::openFailed) + error.what());
    services_.exit(1);
    return false;
  }
}

void DictationModel::start() {
  status_.set(texts::loadingHistory);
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
  microphone_->setOnError([weak](const std::string& message) {
    if (const auto model = weak.lock()) model->captureFailed(message);
  });
  configureShortcuts();
  microphoneState_->start();
  prepareParakeet();
  startLanguagesTask();
}

void DictationModel::post(std::function<void(DictationModel&)> task) {
  services_.executor.post([weak = weak_from_this(), task = std::move(task)] {
    if (const auto model = weak.lock()) task(*model);
  });
}

void DictationModel::startHistoryTask() {
  historyWorker_ = std::jthread([this, library = *library_](std::stop_token) {
    std::vector<Recording> loaded;
    std::exception_ptr failure;
    try {
      loaded = library.load(true);
    } catch (...) {
      failure = std::current_exception();
    }
    post([loaded = std::move(loaded), failure](DictationModel& model) {
      if (failure) {
        model.error_.set(describe(failure));
        model.status_.set(texts::historyFailed);
      } else {
        model.history_.set(loaded);
        model.selected_.set(loaded.empty() ? std::nullopt : std::optional(loaded.front().id));
        model.status_.set(texts::ready);
      }
      model.loadingHistory_.set(false);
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

void DictationModel::setPhase(DictationPhase phase) {
  DictationLifecycle lifecycle = lifecycle_.get();
  lifecycle.phase = phase;
  lifecycle_.set(lifecycle);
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

void DictationModel::configureShortcuts() {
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
  if (!transcriber_->isInstalled()) return;
  if (preparingParakeet_.get() || parakeetPrepared_.get()) return;
  preparingParakeet_.set(true);
  preparationError_.set(std::nullopt);
  preloadWorker_ = std::jthread([this, transcriber = transcriber_](std::stop_token stop) {
    bool loaded = false;
    try {
      transcriber->preload(stop);
      loaded = true;
    } catch (const std::exception&) {
    }
    post([loaded](DictationModel& model) {
      if (loaded) {
        model.parakeetPrepared_.set(true);
      } else {
        model.preparationError_.set(texts::preparationFailed);
      }
      model.preparingParakeet_.set(false);
    });
  });
}

void DictationModel::setupModel() {
  if (loadingHistory_.get() || phase() != DictationPhase::idle) return;
  error_.set(std::nullopt);
  setPhase(DictationPhase::processing);
  status_.set(texts::installing);
  Job& job = job_.emplace();
  job.id = ++jobCount_;
  job.worker = std::jthread([this, transcriber = transcriber_, stop = job.stop.get_token()] {
    std::exception_ptr failure;
    try {
      transcriber->install(
          [this] { post([](DictationModel& model) { model.status_.set(texts::waitingForAnotherApp); }); }, stop);
    } catch (...) {
      failure = std::current_exception();
    }
    post([failure](DictationModel& model) {
      if (failure) {
        model.error_.set(describe(failure));
        model.status_.set(texts::installFailed);
      } else {
        model.modelReady_.set(true);
        model.parakeetPrepared_.set(true);
        model.preparationError_.set(std::nullopt);
        model.status_.set(texts::installed);
      }
      model.finish();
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

// ---- The road of a dictation ----

void DictationModel::shortcutPressed(bool translation) {
  if (loadingHistory_.get()) return;
  const std::string name = translation ? "translation" : "dictation";
  if (idle()) {
    if (!translation) {
      activeShortcut_ = name;
      captureTarget_ = "original";
    } else {
      if (target_.get() == "original") {
        error_.set(texts::noTargetForHotKey);
        return;
      }
      activeShortcut_ = name;
      captureTarget_ = target_.get();
    }
  }
  const DictationPhase current = phase();
  if (!activeShortcut_ && (current == DictationPhase::recording || current == DictationPhase::preparing)) {
    activeShortcut_ = name;
  }
  if (activeShortcut_ != name) return;
  DictationLifecycle lifecycle = lifecycle_.get();
  const DictationEffect effect = lifecycle.press(mode_.get());
  lifecycle_.set(lifecycle);
  handle(effect);
}

void DictationModel::shortcutReleased(bool translation) {
  if (loadingHistory_.get()) return;
  const std::string name = translation ? "translation" : "dictation";
  if (activeShortcut_ != name) return;
  DictationLifecycle lifecycle = lifecycle_.get();
  const DictationEffect effect = lifecycle.release(mode_.get());
  lifecycle_.set(lifecycle);
  handle(effect);
}

void DictationModel::button(bool translation) {
  if (phase() == DictationPhase::recording) {
    setPhase(DictationPhase::processing);
    stopAndProcess();
    return;
  }
  if (!idle()) return;
  if (translation) {
    if (target_.get() == "original") {
      error_.set(texts::noTargetForButton);
      return;
    }
    captureTarget_ = target_.get();
  } else {
    captureTarget_ = "original";
  }
  activeShortcut_.reset();
  DictationLifecycle lifecycle = lifecycle_.get();
  const DictationEffect effect = lifecycle.press(DictationMode::toggle);
  lifecycle_.set(lifecycle);
  handle(effect);
  lifecycle = lifecycle_.get();
  lifecycle.release(DictationMode::toggle);
  lifecycle_.set(lifecycle);
}

void DictationModel::handle(DictationEffect effect) {
  switch (effect) {
    case DictationEffect::none:
      return;
    case DictationEffect::start:
      startDictation();
      return;
    case DictationEffect::stop:
      stopAndProcess();
      return;
    case DictationEffect::cancelPreparation:
      generation_ = kestrelvox::Uuid::random();
      cancelJob();
      status_.set(texts::startCanceled);
      if (overlay_) overlay_->hide();
      return;
  }
}

void DictationModel::cancelJob() {
  if (job_) job_->stop.request_stop();
}

void DictationModel::startDictation() {
  services_.track(TalvexEvent::dictationStarted);
  if (player_) player_->stop();
  playing_.set(false);
  error_.set(std::nullopt);
  languageDownload_.set(std::nullopt);
  insertion_.reset();
  const std::optional<pid_t> expectedPID =
      autoInsert_.get() ? insertionService_->frontmostApplication() : std::optional<pid_t>();
  generation_ = kestrelvox::Uuid::random();
  const kestrelvox::Uuid generation = generation_;
  status_.set(texts::preparingMicrophone);
  if (!overlay_ && services_.makeOverlay) overlay_ = services_.makeOverlay(*this);
  Job& job = job_.emplace();
  job.id = ++jobCount_;
  const std::stop_token stop = job.stop.get_token();
  insertionService_->captureInitially(
      expectedPID, stop, [weak = weak_from_this(), generation, stop](std::optional<InsertionTarget> target) {
        if (const auto model = weak.lock()) model->captured(generation, stop, std::move(target));
      });
}

bool DictationModel::startVoided(const kestrelvox::Uuid& generation, const std::stop_token& stop) const {
  return generation_ != generation || stop.stop_requested() || phase() != DictationPhase::preparing;
}

void DictationModel::captured(const kestrelvox::Uuid& generation, std::stop_token stop,
                              std::optional<InsertionTarget> target) {
  if (startVoided(generation, stop)) return;
  insertion_ = std::move(target);
  if (overlay_) overlay_->show();
  captureAccess_->requestAccess([weak = weak_from_this(), &executor = services_.executor, generation, stop](bool granted) {
    executor.post([weak, generation, stop, granted] {
      if (const auto model = weak.lock()) model->permitted(generation, stop, granted);
    });
  });
}

void DictationModel::permitted(const kestrelvox::Uuid& generation, std::stop_token stop, bool granted) {
  if (startVoided(generation, stop)) return;
  if (!granted) {
    captureFailed(CaptureError::permission().what());
    return;
  }
  Recording recording{.title = newRecordingTitle()};
  recording.dictationTarget = captureTarget_;
  try {
    library_->save(recording);
  } catch (const std::exception& error) {
    captureFailed(error.what());
    return;
  }
  upsert(recording);
  captureID_ = recording.id;
  selected_.set(recording.id);
  try {
    microphone_->start(library_->folder(recording.id) / "microphone.caf");
  } catch (const std::exception& error) {
    captureFailed(error.what());
    return;
  }
  DictationLifecycle lifecycle = lifecycle_.get();
  const bool ready = lifecycle.captureReady();
  lifecycle_.set(lifecycle);
  if (!ready) {
    microphone_->stop();
    return;
  }
  seconds_.set(0);
  level_.set(0);
  status_.set(texts::listening);
  timer_ = services_.executor.scheduleRepeating(kLevelInterval, [weak = weak_from_this()] {
    if (const auto model = weak.lock()) model->tick();
  });
  job_.reset();
}

void DictationModel::tick() {
  const std::optional<DictationRecorder::Meter> meter = microphone_->meter();
  const double decibels = meter ? meter->averagePower : -160.0;
  level_.set(std::pow(10.0, decibels / 20.0));
  seconds_.set(meter ? meter->currentTime : 0.0);
}

std::string DictationModel::newRecordingTitle() const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale()));
  std::string date;
  if (format) {
    const auto now = std::chrono::system_clock::now();
    const double millis =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    icu::UnicodeString text;
    format->format(millis, text, status);
    if (U_SUCCESS(status)) text.toUTF8String(date);
  }
  return "Dictation \u00B7 " + date;
}

void DictationModel::upsert(const Recording& recording) {
  std::vector<Recording> history = history_.get();
  RecordingHistory::upsert(recording, history);
  history_.set(std::move(history));
}

void DictationModel::stopAndProcess() {
  timer_.cancel();
  seconds_.set(microphone_->stop());
  level_.set(0);
  const auto& history = history_.get();
  const auto entry = captureID_ ? std::find_if(history.begin(), history.end(),
                                               [&](const Recording& r) { return r.id == *captureID_; })
                                : history.end();
  if (entry == history.end()) {
    finish();
    return;
  }
  captureID_.reset();
  Recording recording = *entry;
  recording.duration = seconds_.get();
  recording.audioFiles = library_->audioFiles(recording.id);
  recording.state = "ready";
  try {
    library_->save(recording);
  } catch (const std::exception& error) {
    error_.set(error.what());
    finish();
    return;
  }
  upsert(recording);
  process(recording, insertion_, autoInsert_.get());
}

void DictationModel::process(const Recording& recording, std::optional<InsertionTarget> insert,
                             bool expectsInsertion) {
  setPhase(DictationPhase::processing);
  status_.set(texts::transcribing);
  languageDownload_.set(std::nullopt);
  const EngineChoice engine = engine_.get();
  const std::optional<std::string> source =
      source_.get() == "auto" ? std::nullopt : std::optional<std::string>(source_.get());
  Job& job = job_.emplace();
  job.id = ++jobCount_;
  const std::uint64_t jobID = job.id;
  job.worker = std::jthread([this, jobID, recording = Recording(recording), insert = std::move(insert), expectsInsertion, engine, source,
                             library = *library_, transcriber = transcriber_, textProcessor = textProcessor_,
                             stop = job.stop.get_token()]() mutable {
    ProcessingOutcome outcome;
    outcome.job = jobID;
    outcome.insert = std::move(insert);
    outcome.expectsInsertion = expectsInsertion;
    const auto progress = [this](const std::string& text) {
      post([text](DictationModel& model) { model.status_.set(text); });
    };
    // Saves the working copy and shows it in the history.
    const auto saveAndShow = [&] {
      library.save(recording);
      post([saved = recording](DictationModel& model) { model.upsert(saved); });
    };
    try {
      recording.state = "transcribing";
      recording.failure.reset();
      saveAndShow();
      const std::vector<std::string> files = library.audioFiles(recording.id);
      if (files.empty()) throw DictationOutputError(DictationOutputError::Case::empty);
      const std::vector<TranscriptSegment> segments = transcriber->transcribe(
          library.folder(recording.id) / files.front(), engine, "You", 0, progress, stop);
      platform::sys::checkCancellation(stop);
      if (engine == EngineChoice::parakeet) {
        post([](DictationModel& model) {
          model.parakeetPrepared_.set(true);
          model.preparationError_.set(std::nullopt);
        });
      }
      if (segments.empty()) throw DictationOutputError(DictationOutputError::Case::empty);
      recording.segments = segments;
      recording.engine = std::string(engine.rawValue());
      recording.state = "done";
      saveAndShow();
      std::string text;
      if (recording.dictationTarget && *recording.dictationTarget != "original") {
        const std::string target = *recording.dictationTarget;
        recording.textJob = TextJob{.kind = kTranslationJob, .state = "running"};
        saveAndShow();
        TextArtifact artifact = textProcessor->translate(recording, target, source, progress, stop);
        if (!recording.translations) recording.translations.emplace();
        (*recording.translations)[target] = std::move(artifact);
        recording.textJob = TextJob{.kind = kTranslationJob, .state = "done"};
        platform::sys::checkCancellation(stop);
        text = DictationOutput::text(recording, target);
      } else {
        platform::sys::checkCancellation(stop);
        text = DictationOutput::text(recording, std::nullopt);
      }
      saveAndShow();
      outcome.text = std::move(text);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      try {
        std::rethrow_exception(error);
      } catch (const TextProcessingError& failure) {
        if (failure.kind() == TextProcessingError::Kind::languagesMissing) outcome.missingLanguages = failure.pair();
      } catch (...) {
      }
      recording.state = "interrupted";
      outcome.failure = platform::sys::isCancellation(error) ? texts::processingCanceled : describe(error);
      recording.failure = outcome.failure;
      if (recording.textJob && recording.textJob->state == "running") {
        recording.textJob = TextJob{.kind = kTranslationJob, .state = "interrupted", .message = outcome.failure};
      }
      try {
        library.save(recording);
        outcome.saved = recording;
      } catch (const std::exception&) {
        // The history keeps the record as it was last saved.
      }
    }
    post([outcome = std::move(outcome)](DictationModel& model) { model.processed(outcome); });
  });
}

void DictationModel::processed(const ProcessingOutcome& outcome) {
  if (!job_ || job_->id != outcome.job) return;
  if (outcome.text) {
    deliver(*outcome.text, outcome.insert, outcome.expectsInsertion);
  } else {
    if (outcome.missingLanguages) languageDownload_.set(outcome.missingLanguages);
    if (outcome.saved) upsert(*outcome.saved);
    error_.set(outcome.failure);
    status_.set(texts::tryAgain);
  }
  finish();
}

void DictationModel::deliver(const std::string& text, const std::optional<InsertionTarget>& insert,
                             bool expectsInsertion) {
  if (insert && insertionService_->insert(*insert, text) == InsertionResult::pasteRequested) {
    status_.set("Paste requested in " + insert->appName + ". A copy is available.");
    return;
  }
  services_.pasteboard.clearContents();
  services_.pasteboard.setString(text);
  if (expectsInsertion && !insertionService_->trusted()) {
    status_.set(texts::enableAccessibility);
    error_.set(texts::accessibilityNeeded);
  } else {
    status_.set(insert ? texts::fieldChanged : texts::copiedWithoutField);
  }
}

void DictationModel::finish() {
  DictationLifecycle lifecycle = lifecycle_.get();
  lifecycle.finish();
  lifecycle_.set(lifecycle);
  job_.reset();
  insertion_.reset();
  timer_.cancel();
  level_.set(0);
  if (overlay_) overlay_->hide();
}

void DictationModel::cancel() {
  if (loadingHistory_.get()) return;
  switch (phase()) {
    case DictationPhase::recording:
      captureFailed(texts::recordingCanceled);
      return;
    case DictationPhase::preparing:
      generation_ = kestrelvox::Uuid::random();
      cancelJob();
      status_.set(texts::startCanceled);
      finish();
      return;
    case DictationPhase::processing:
      cancelJob();
      status_.set(texts::canceling);
      return;
    case DictationPhase::idle:
      // Nothing runs that could end with a message, so the status is left
      // alone rather than saying "Canceling…" for good.
      cancelJob();
      return;
  }
}

void DictationModel::captureFailed(const std::string& message) {
  const double recorded = microphone_->stop();
  if (captureID_) {
    const auto& history = history_.get();
    const auto entry =
        std::find_if(history.begin(), history.end(), [&](const Recording& r) { return r.id == *captureID_; });
    if (entry != history.end()) {
      Recording recording = *entry;
      recording.state = "interrupted";
      recording.failure = message;
      recording.duration = recorded;
      recording.audioFiles = library_->audioFiles(recording.id);
      try {
        library_->save(recording);
        upsert(recording);
      } catch (const std::exception&) {
        // The recording stays as it was last saved; its audio is in its folder.
      }
    }
  }
  captureID_.reset();
  error_.set(message);
  status_.set(texts::captureFailed);
  finish();
}

void DictationModel::retry(const Recording& recording, bool translation) {
  if (loadingHistory_.get() || phase() != DictationPhase::idle) return;
  Recording copy = recording;
  if (translation) {
    if (target_.get() == "original") {
      error_.set(texts::noTargetForRetry);
      return;
    }
    copy.dictationTarget = target_.get();
  } else {
    copy.dictationTarget = "original";
  }
  selected_.set(copy.id);
  setPhase(DictationPhase::processing);
  process(copy, std::nullopt, false);
}

// ---- History, copying and playback ----

std::optional<std::string> DictationModel::outputTarget(const Recording& recording) const {
  if (!recording.dictationTarget || *recording.dictationTarget == "original") return std::nullopt;
  return recording.dictationTarget;
}

std::optional<Recording> DictationModel::current() const {
  const auto& id = selected_.get();
  if (!id) return std::nullopt;
  for (const Recording& recording : history_.get()) {
    if (recording.id == *id) return recording;
  }
  return std::nullopt;
}

std::optional<Recording> DictationModel::latestCopyableResult() const {
  for (const Recording& recording : history_.get()) {
    try {
      DictationOutput::text(recording, outputTarget(recording));
      return recording;
    } catch (const DictationOutputError&) {
    }
  }
  return std::nullopt;
}

void DictationModel::showLatestSavedResult() {
  if (const auto latest = latestCopyableResult()) {
    selected_.set(latest->id);
  } else if (!history_.get().empty()) {
    selected_.set(history_.get().front().id);
  } else {
    selected_.set(std::nullopt);
  }
  section_.set("History");
}

void DictationModel::copyResult(const Recording& recording, bool original) {
  std::string text;
  try {
    text = DictationOutput::text(recording, original ? std::nullopt : outputTarget(recording));
  } catch (const DictationOutputError& failure) {
    error_.set(failure.what());
    return;
  }
  services_.pasteboard.clearContents();
  services_.pasteboard.setString(text);
  status_.set(texts::copied);
}

void DictationModel::stopPlayback() {
  if (player_) player_->stop();
  playing_.set(false);
}

void DictationModel::play(const Recording& recording) {
  if (loadingHistory_.get() || phase() != DictationPhase::idle) return;
  if (playing_.get()) {
    if (player_) player_->stop();
    playing_.set(false);
    return;
  }
  const std::vector<std::string> files = library_->audioFiles(recording.id);
  if (files.empty()) return;
  std::unique_ptr<DictationPlayer> player;
  try {
    player = services_.makePlayer(library_->folder(recording.id) / files.front());
  } catch (const std::exception& failure) {
    error_.set(failure.what());
    return;
  }
  player_ = std::move(player);
  playbackDelegate_->onFinish = [weak = weak_from_this()] {
    if (const auto model = weak.lock()) model->playing_.set(false);
  };
  player_->setOnFinish([delegate = std::weak_ptr(playbackDelegate_)](bool successfully) {
    if (const auto target = delegate.lock()) target->audioPlayerDidFinishPlaying(successfully);
  });
  // A player the sound server refuses is not shown as playing, so the next
  // press tries again instead of stopping nothing.
  playing_.set(player_->play());
}

}  // namespace talvex
