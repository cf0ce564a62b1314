#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "platform/audio/audio_capture_access.h"
#include "platform/desktop/accessibility.h"
#include "platform/sys/cancellation.h"
#include "talvex/core/date_text.h"
#include "talvex/core/text_utilities.h"
#include "talvex/dictation/capture_error.h"
#include "talvex/dictation/dictation_model.h"

// The road of one dictation: from the hot key or the on-screen button
// through the recording and its processing to the delivered text, and how it
// is cancelled or fails.
namespace talvex {
namespace {

namespace texts {
constexpr const char* noTargetForHotKey = "Choose a target language in Translate before using Alt+Super+T.";
constexpr const char* noTargetForCommand =
    "Choose a target language in Translate before using the translation shortcut.";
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
constexpr const char* typingAwaited = "Text copied. The paste waits for the desktop's permission to type.";
constexpr const char* typingRefused = "The desktop did not allow typing into other windows. Text copied for pasting.";
constexpr const char* typingUnanswered =
    "The desktop did not answer whether typing into other windows is allowed. Text copied for pasting.";
constexpr const char* enableAccessibility = "Text copied. Enable Accessibility to insert at your cursor.";
constexpr const char* accessibilityNeeded =
    "Talvex Dictation needs desktop accessibility (AT-SPI) to insert text into other apps. "
    "Your text is copied and saved in History.";
constexpr const char* canceling = "Canceling\u2026";
constexpr const char* processingCanceled = "Processing canceled. Your audio and available text are saved.";
constexpr const char* tryAgain = "Audio saved. You can try again.";
// What a toggle command did, as the command prints it.
constexpr const char* busy = "Nothing was started: the last dictation is still being processed.";
constexpr const char* dictationRunning =
    "Nothing was started or stopped: a dictation is running, which the dictation command stops.";
constexpr const char* translationRunning =
    "Nothing was started or stopped: a translation is running, which the translation command stops.";
}  // namespace texts

constexpr auto kLevelInterval = std::chrono::milliseconds(150);
constexpr const char* kTranslationJob = "translation";

}  // namespace

struct DictationModel::ProcessingOutcome {
  std::uint64_t job = 0;
  std::optional<std::string> text;
  std::string failure;
  // The user cancelled the processing: no failure to report.
  bool canceled = false;
  std::optional<LanguagePair> missingLanguages;
  // The recognizer found the installed model damaged.
  bool modelDamaged = false;
  // The recording as last saved, when that save succeeded.
  std::optional<Recording> saved;
  std::optional<InsertionTarget> insert;
  bool expectsInsertion = false;
};

void DictationModel::shortcutPressed(bool translation) { press(translation, mode_.get(), texts::noTargetForHotKey); }

void DictationModel::shortcutReleased(bool translation) { release(translation, mode_.get()); }

void DictationModel::toggleFromCommand(bool translation, CommandAnswer answer) {
  if (loadingHistory_.get()) {
    pendingCommands_.push_back({translation, std::move(answer)});
    return;
  }
  const bool refused = translation && idle() && target_.get() == "original";
  const DictationEffect effect = press(translation, DictationMode::toggle, texts::noTargetForCommand);
  release(translation, DictationMode::toggle);
  if (!answer) return;
  const std::string kind = translation ? "Translation" : "Dictation";
  switch (effect) {
    case DictationEffect::start:
      return answer({true, kind + " started."});
    case DictationEffect::stop:
      return answer({true, kind + " stopped; transcribing."});
    case DictationEffect::cancelPreparation:
      return answer({true, kind + " canceled before recording began."});
    case DictationEffect::none:
      break;
  }
  if (refused) return answer({false, texts::noTargetForCommand});
  if (phase() == DictationPhase::processing) return answer({false, texts::busy});
  answer({false, activeShortcut_ == "translation" ? texts::translationRunning : texts::dictationRunning});
}

DictationEffect DictationModel::press(bool translation, DictationMode mode, const char* noTarget) {
  if (loadingHistory_.get()) return DictationEffect::none;
  const std::string name = translation ? "translation" : "dictation";
  if (idle()) {
    if (!translation) {
      activeShortcut_ = name;
      captureTarget_ = "original";
    } else {
      if (target_.get() == "original") {
        error_.set(noTarget);
        // Pressed away from the window, which may not even be open.
        tellOnPanel(noTarget);
        return DictationEffect::none;
      }
      activeShortcut_ = name;
      captureTarget_ = target_.get();
    }
  }
  const DictationPhase current = phase();
  if (!activeShortcut_ && (current == DictationPhase::recording || current == DictationPhase::preparing)) {
    activeShortcut_ = name;
  }
  if (activeShortcut_ != name) return DictationEffect::none;
  DictationLifecycle lifecycle = lifecycle_.get();
  const DictationEffect effect = lifecycle.press(mode);
  lifecycle_.set(lifecycle);
  handle(effect);
  return effect;
}

void DictationModel::release(bool translation, DictationMode mode) {
  if (loadingHistory_.get()) return;
  const std::string name = translation ? "translation" : "dictation";
  if (activeShortcut_ != name) return;
  DictationLifecycle lifecycle = lifecycle_.get();
  const DictationEffect effect = lifecycle.release(mode);
  lifecycle_.set(lifecycle);
  handle(effect);
}

void DictationModel::button(bool translation, bool fromOwnWindow) {
  if (phase() == DictationPhase::recording) {
    setPhase(DictationPhase::processing);
    stopAndProcess();
    return;
  }
  if (!idle()) return;
  if (translation) {
    if (target_.get() == "original") {
      error_.set(texts::noTargetForButton);
      if (!fromOwnWindow) tellOnPanel(texts::noTargetForButton);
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
  mayCapture_ = !fromOwnWindow;
  handle(effect);
  mayCapture_ = true;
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
      setStatus(texts::startCanceled);
      statusTranslation_.reset();
      outsideWindow_ = false;
      if (overlay_) overlay_->hide();
      return;
  }
}

void DictationModel::cancelJob() {
  if (job_) job_->stop.request_stop();
}

void DictationModel::startDictation() {
  services_.track(TalvexEvent::dictationStarted);
  ++deliveries_;
  if (player_) player_->stop();
  playing_.set(false);
  error_.set(std::nullopt);
  languageDownload_.set(std::nullopt);
  insertion_.reset();
  const bool mayInsert = autoInsert_.get() && mayCapture_;
  const std::optional<pid_t> expectedPID =
      mayInsert ? insertionService_->frontmostApplication() : std::optional<pid_t>();
  // The focus is in an application that accessibility does not know: no
  // field to capture, but where the session's keystrokes reach whichever
  // window has the focus, that window gets the paste.
  std::optional<InsertionTarget> unseen =
      mayInsert && !expectedPID ? insertionService_->unseenFocusedWindow() : std::nullopt;
  generation_ = kestrelvox::Uuid::random();
  const kestrelvox::Uuid generation = generation_;
  statusTranslation_ = captureTarget_ != "original";
  outsideWindow_ = mayCapture_;
  setStatus(texts::preparingMicrophone);
  if (!overlay_ && services_.makeOverlay) overlay_ = services_.makeOverlay(*this);
  Job& job = job_.emplace();
  job.id = ++jobCount_;
  const std::stop_token stop = job.stop.get_token();
  insertionService_->captureInitially(
      expectedPID, stop,
      [weak = weak_from_this(), generation, stop, unseen = std::move(unseen)](std::optional<InsertionTarget> target) {
        if (const auto model = weak.lock()) model->captured(generation, stop, target ? std::move(target) : unseen);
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
  setStatus(texts::listening);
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
  return "Dictation \u00B7 " + LocalizedDateFormatter(LocalizedDateFormatter::DateStyle::medium).format(recordDateNow());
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
  process(recording, insertion_, autoInsert_.get(), outsideWindow_);
}

void DictationModel::process(const Recording& recording, std::optional<InsertionTarget> insert,
                             bool expectsInsertion, bool outsideWindow) {
  // Processed now: it waits for no repair any more.
  std::erase_if(awaitingRepair_, [&](const AwaitingRepair& waiting) { return waiting.id == recording.id; });
  ++deliveries_;
  const bool translation = outputTarget(recording).has_value();
  (translation ? lastTranslation_ : lastDictation_) = recording.id;
  statusTranslation_ = translation;
  outsideWindow_ = outsideWindow;
  setPhase(DictationPhase::processing);
  setStatus(texts::transcribing);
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
      post([text](DictationModel& model) { model.setStatus(text); });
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
      // A recording recovered after a crash has its length only in its audio.
      if (recording.duration <= 0) recording.duration = library.recordedSeconds(recording.id);
      const std::vector<TranscriptSegment> segments = transcriber->transcribe(
          library.folder(recording.id) / files.front(), engine, "You", 0, progress, stop);
      platform::sys::checkCancellation(stop);
      if (engine == EngineChoice::parakeet) {
        post([](DictationModel& model) {
          model.parakeetPrepared_.set(true);
          model.preparationError_.set(std::nullopt);
          model.parakeetDamaged_.set(false);
          model.preparationCanceled_.set(false);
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
      // The technical reason of a failure told in words of ours goes to the
      // recording's detail only.
      std::string detail;
      try {
        std::rethrow_exception(error);
      } catch (const TextProcessingError& failure) {
        if (failure.kind() == TextProcessingError::Kind::languagesMissing) outcome.missingLanguages = failure.pair();
      } catch (const TranscriptionError& failure) {
        detail = failure.detail();
        outcome.modelDamaged = failure.kind() == TranscriptionError::Kind::modelDamaged;
      } catch (...) {
      }
      recording.state = "interrupted";
      outcome.canceled = platform::sys::isCancellation(error);
      outcome.failure = outcome.canceled ? texts::processingCanceled : errorDescription(error);
      recording.failure = detail.empty() ? outcome.failure : outcome.failure + "\n" + detail;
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
    deliver(*outcome.text, outcome.insert, outcome.expectsInsertion, outcome.job);
    return;
  }
  if (outcome.missingLanguages) languageDownload_.set(outcome.missingLanguages);
  if (outcome.modelDamaged) {
    // Offered where the model is prepared: "Prepare Parakeet again".
    parakeetPrepared_.set(false);
    preparationError_.set(kModelDamaged);
    parakeetDamaged_.set(true);
    if (outcome.saved) {
      awaitingRepair_.push_back({outcome.saved->id, outcome.insert, outcome.expectsInsertion, outsideWindow_});
    }
  }
  if (outcome.saved) upsert(*outcome.saved);
  if (outcome.canceled) {
    // What the user asked for is no error; the status line says where the
    // audio is.
    setStatus(outcome.failure);
    finish();
    return;
  }
  error_.set(outcome.failure);
  setStatus(texts::tryAgain);
  finishTelling(outcome.failure);
}

void DictationModel::deliver(const std::string& text, const std::optional<InsertionTarget>& insert,
                             bool expectsInsertion, std::uint64_t jobID) {
  if (!insert) {
    finishTelling(copyForPasting(text, false, expectsInsertion));
    return;
  }
  // The panel goes first: a compositor that gave it the keyboard focus gives
  // the focus back to the field's window before the field is checked and a
  // keystroke typed. The checks of the field run off the main thread; the
  // dictation waits for them, the window does not.
  auto insertText = [weak = weak_from_this(), text, target = *insert, expectsInsertion, jobID] {
    const auto self = weak.lock();
    if (!self || !self->job_ || self->job_->id != jobID) return;
    self->insertionService_->insert(target, text, [weak, text, target, expectsInsertion, jobID](InsertionResult result) {
      const auto model = weak.lock();
      if (!model || !model->job_ || model->job_->id != jobID) return;
      model->delivered(result, target, text, expectsInsertion);
    });
  };
  if (overlay_) {
    overlay_->hide();
    overlay_->whenHidden(std::move(insertText));
  } else {
    insertText();
  }
}

namespace {

// Why a text was left on the clipboard rather than pasted into its field.
const char* notPastedBecause(InsertionResult result) {
  switch (result) {
    case InsertionResult::awaitingPermission:
      return texts::typingAwaited;
    case InsertionResult::typingRefused:
      return texts::typingRefused;
    case InsertionResult::typingUnanswered:
      return texts::typingUnanswered;
    case InsertionResult::inserted:
    case InsertionResult::pasteRequested:
    case InsertionResult::notDelivered:
      break;
  }
  return texts::fieldChanged;
}

std::string deliveredStatus(InsertionResult result, const std::string& appName) {
  if (result == InsertionResult::inserted) return "Inserted in " + appName + ".";
  return "Paste requested in " + appName + ". A copy is available.";
}

}  // namespace

void DictationModel::delivered(InsertionResult result, const InsertionTarget& target, const std::string& text,
                               bool expectsInsertion) {
  if (result == InsertionResult::inserted || result == InsertionResult::pasteRequested) {
    setStatus(deliveredStatus(result, target.appName));
    finish();
    return;
  }
  const std::string told = copyForPasting(text, true, expectsInsertion,
                                          result == InsertionResult::notDelivered ? nullptr : notPastedBecause(result));
  // The user is being asked: the dictation ends now, and the answer decides
  // whether its text is pasted after all.
  if (result == InsertionResult::awaitingPermission) awaitTyping(target, text, statusTranslation_);
  finishTelling(told);
}

void DictationModel::awaitTyping(const InsertionTarget& target, const std::string& text,
                                 std::optional<bool> translation) {
  AwaitingPaste waiting{.delivery = ++deliveries_, .target = target, .text = text, .translation = translation};
  insertionService_->whenTypingAnswered(
      [weak = weak_from_this(), waiting = std::move(waiting)](platform::desktop::KeystrokeReadiness answer) {
        if (const auto model = weak.lock()) model->typingAnswered(waiting, answer);
      });
}

void DictationModel::typingAnswered(const AwaitingPaste& waiting, platform::desktop::KeystrokeReadiness answer) {
  // A late answer pastes only the latest text, into its own field, and
  // never into a dictation that started since: a dictation started or
  // processed, or a text copied from the history, after this one leaves it
  // on the clipboard, unmentioned, as the status is the later one's.
  if (waiting.delivery != deliveries_ || !idle()) return;
  using platform::desktop::KeystrokeReadiness;
  if (answer != KeystrokeReadiness::ready) {
    setStatus(answer == KeystrokeReadiness::refused ? texts::typingRefused : texts::typingUnanswered,
              waiting.translation);
    return;
  }
  // A window that accessibility does not see cannot be checked; the focus
  // must at least still be in such a window.
  if (waiting.target.field.empty() && !insertionService_->unseenFocusedWindow()) {
    setStatus(texts::fieldChanged, waiting.translation);
    return;
  }
  // The insertion checks again that the field has the focus, with the same
  // selection, before it pastes: on the accessibility thread, which finds
  // the field afresh from the identity the target holds.
  insertionService_->insert(waiting.target, waiting.text, [weak = weak_from_this(), waiting](InsertionResult result) {
    const auto model = weak.lock();
    if (!model || model->deliveries_ != waiting.delivery || !model->idle()) return;
    if (result == InsertionResult::inserted || result == InsertionResult::pasteRequested) {
      model->setStatus(deliveredStatus(result, waiting.target.appName), waiting.translation);
      return;
    }
    model->setStatus(notPastedBecause(result), waiting.translation);
    // The portal lost its session and asks again.
    if (result == InsertionResult::awaitingPermission) {
      model->awaitTyping(waiting.target, waiting.text, waiting.translation);
    }
  });
}

std::string DictationModel::copyForPasting(const std::string& text, bool fieldCaptured, bool expectsInsertion,
                                           const char* why) {
  services_.pasteboard.clearContents();
  std::string told;
  if (!services_.pasteboard.setString(text)) {
    told = kClipboardRefused;
  } else if (why) {
    told = why;
  } else if (expectsInsertion && !insertionService_->trusted()) {
    told = texts::enableAccessibility;
    error_.set(texts::accessibilityNeeded);
  } else {
    told = fieldCaptured ? texts::fieldChanged : texts::copiedWithoutField;
  }
  setStatus(told);
  return told;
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
  statusTranslation_.reset();
  outsideWindow_ = false;
  // A dictation that waited for the repair while another ran goes next.
  if (!awaitingRepair_.empty()) post([](DictationModel& model) { model.resumeAwaitingRepair(); });
}

void DictationModel::finishTelling(const std::string& message) {
  const bool outsideWindow = outsideWindow_;
  finish();
  if (outsideWindow) tellOnPanel(message);
}

void DictationModel::tellOnPanel(const std::string& message) {
  if (!overlay_ && services_.makeOverlay) overlay_ = services_.makeOverlay(*this);
  if (overlay_) overlay_->showFailure(message);
}

void DictationModel::repaired() {
  if (error_.get() == TranscriptionError::description(TranscriptionError::Kind::modelDamaged)) error_.set(std::nullopt);
  resumeAwaitingRepair();
}

void DictationModel::resumeAwaitingRepair() {
  if (!parakeetPrepared_.get() || !idle()) return;
  while (!awaitingRepair_.empty()) {
    const AwaitingRepair next = std::move(awaitingRepair_.front());
    awaitingRepair_.pop_front();
    // As the history holds it now: one deleted, or processed again
    // meanwhile, no longer waits.
    const auto& history = history_.get();
    const auto entry =
        std::find_if(history.begin(), history.end(), [&](const Recording& r) { return r.id == next.id; });
    if (entry == history.end() || entry->state != "interrupted") continue;
    process(*entry, next.insert, next.expectsInsertion, next.outsideWindow);
    return;
  }
}

void DictationModel::cancel() {
  if (loadingHistory_.get()) return;
  switch (phase()) {
    case DictationPhase::recording:
      endCapture(texts::recordingCanceled, true);
      return;
    case DictationPhase::preparing:
      generation_ = kestrelvox::Uuid::random();
      cancelJob();
      setStatus(texts::startCanceled);
      finish();
      return;
    case DictationPhase::processing:
    case DictationPhase::idle:
      // A job left over in idle is cancelled too.
      cancelJob();
      setStatus(texts::canceling);
      return;
  }
}

void DictationModel::captureFailed(const std::string& message) { endCapture(message, false); }

void DictationModel::endCapture(const std::string& message, bool canceled) {
  const double recorded = microphone_->stop();
  bool discarded = false;
  if (captureID_) {
    const auto& history = history_.get();
    const auto entry =
        std::find_if(history.begin(), history.end(), [&](const Recording& r) { return r.id == *captureID_; });
    if (entry != history.end() && recorded <= 0 && library_->discardWithoutAudio(entry->id)) {
      // Nothing was captured: an empty entry would only clutter the history.
      discarded = true;
      std::vector<Recording> kept = history;
      kept.erase(kept.begin() + (entry - history.begin()));
      if (selected_.get() == captureID_) selected_.set(kept.empty() ? std::nullopt : std::optional(kept.front().id));
      history_.set(std::move(kept));
    } else if (entry != history.end()) {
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
  if (canceled) {
    // The user's own decision, told on the status line rather than as an
    // error; with nothing recorded no audio remains to point to.
    setStatus(discarded ? texts::startCanceled : message);
    finish();
    return;
  }
  error_.set(message);
  setStatus(texts::captureFailed);
  finish();
  // A dictation started by hot key has the user looking at another
  // application, not at the main window's error bar.
  if (overlay_) overlay_->showFailure(message);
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

}  // namespace talvex
