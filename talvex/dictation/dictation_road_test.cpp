#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "talvex/core/text_processing_error.h"
#include "talvex/core/transcript_identity.h"
#include "talvex/dictation/dictation_model.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/audio/frame_codes.h"
#include "test_support/dictation/dictation_model_fixture.h"
#include "test_support/parakeet/synthetic_parakeet.h"
#include "test_support/desktop/private_pulse_audio.h"
#include "test_support/process/process_helpers.h"

namespace talvex {

void PrintTo(const CommandOutcome& outcome, std::ostream* out) {
  *out << (outcome.changed ? "changed: " : "unchanged: ") << outcome.message;
}

namespace dictation_testing {
namespace {

using kestrelvox::AsrModelVersion;
using test_support::parakeet::kBlank;
using test_support::parakeet::kMark;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::SyntheticParakeetModels;

constexpr const char* kAccessibilityStatus = "Text copied. Enable Accessibility to insert at your cursor.";
constexpr const char* kAccessibilityError =
    "Talvex Dictation needs desktop accessibility (AT-SPI) to insert text into other apps. "
    "Your text is copied and saved in History.";
constexpr const char* kCopiedWithoutField =
    "Text copied. To insert automatically, start with your shortcut in an editable field.";
constexpr const char* kNoSpeech = "No speech recognized. Your audio was preserved so you can retry.";
constexpr const char* kNoTargetForCommand =
    "Choose a target language in Translate before using the translation shortcut.";

std::vector<TranscriptSegment> segmentsOf(std::initializer_list<const char*> texts) {
  std::vector<TranscriptSegment> segments;
  for (const char* text : texts) segments.push_back(TranscriptSegment{.track = "You", .text = text});
  return segments;
}

// Translates every segment into "[target] text", made from the current
// transcript.
TextArtifact translated(const Recording& recording, const std::string& target) {
  TextArtifact artifact{.text = "", .sourceDigest = TranscriptIdentity::digest(recording.segments)};
  std::vector<TranscriptSegment> segments = recording.segments;
  for (TranscriptSegment& segment : segments) segment.text = "[" + target + "] " + segment.text;
  artifact.segments = segments;
  return artifact;
}

// The field of the application "Editor" that the fake insertion captures.
InsertionTarget editor() {
  InsertionTarget target;
  target.pid = 4242;
  target.appName = "Editor";
  return target;
}

class DictationRoad : public DictationModelFixture {
 protected:
  DictationRoad() {
    insertion->field = editor();
    fakeTranscriber().onTranscribe = [](const fs::path&, std::stop_token) { return segmentsOf({"hello"}); };
    fakeTextProcessor().onTranslate = translated;
  }

  // The dictation the model's history shows first, read back from disk.
  Recording latest() {
    const auto& history = model->history().get();
    if (history.empty()) throw std::runtime_error("no recording");
    const auto found = stored(history.front().id);
    if (!found) throw std::runtime_error("not on disk");
    return *found;
  }

  void waitUntilIdle() { ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::idle; })); }

  // A button start that reaches the recording phase.
  void recordWithButton(bool translation = false) {
    model->button(translation);
    executor.runUntilIdle();
    ASSERT_EQ(model->phase(), DictationPhase::recording);
  }
};

// ---- The main road, with the recognizer over the synthetic Parakeet kit ----

TEST_F(DictationRoad, ToggleAndHoldDictationsArePastedIntoTheCapturedField) {
  ParakeetScript script(kBlank);
  script.on(10, {.token = 1}).on(10, 1, {.token = kBlank, .probability = 1.0f});
  SyntheticParakeetModels models(AsrModelVersion::v3, script, {{1, kMark + "hello"}});
  models.install(folder_ / "data" / "Kestrelvox" / "Models");
  transcriber = DictationTranscriber::local();
  recorder->writeAudio = [](const fs::path& url) {
    std::vector<int> codes(20, 0);
    std::fill_n(codes.begin() + 5, 3, 10);
    std::vector<float> at48k;
    for (float sample : test_support::audio::audioForFrameCodes(codes, 25600)) at48k.insert(at48k.end(), 3, sample);
    test_support::audio::writeAudioFile(url, {at48k}, 48000, test_support::audio::FileKind::caf16);
  };
  makeModel();

  for (const DictationMode mode : DictationModes::allCases) {
    SCOPED_TRACE(toString(mode));
    model->setMode(mode);
    insertion->inserted.clear();
    model->shortcutPressed(false);
    EXPECT_EQ(model->phase(), DictationPhase::preparing);
    EXPECT_EQ(model->status().get(), "Preparing microphone\u2026");
    executor.runUntilIdle();
    ASSERT_EQ(model->phase(), DictationPhase::recording);
    EXPECT_EQ(model->status().get(), "Listening\u2026");
    EXPECT_TRUE(overlay->visible);
    EXPECT_EQ(insertion->askedFor.back(), 4242) << "the frontmost application when the key went down";
    const Recording recording = latest();
    EXPECT_EQ(recording.state, "recording");
    EXPECT_EQ(recording.title.rfind("Dictation \u00B7 ", 0), 0u) << recording.title;
    EXPECT_EQ(model->selected().get(), recording.id);

    model->shortcutReleased(false);
    if (mode == DictationMode::toggle) {
      EXPECT_EQ(model->phase(), DictationPhase::recording);
      model->shortcutPressed(false);
      model->shortcutReleased(false);
    }
    EXPECT_EQ(model->phase(), DictationPhase::processing);
    EXPECT_EQ(model->status().get(), "Transcribing on this computer\u2026");
    waitUntilIdle();

    EXPECT_EQ(insertion->inserted,
              (std::vector<std::pair<std::string, std::string>>{{"Editor", "hello"}}));
    EXPECT_EQ(model->status().get(), "Paste requested in Editor. A copy is available.");
    EXPECT_FALSE(model->error().get());
    EXPECT_FALSE(overlay->visible);
    EXPECT_TRUE(model->parakeetPrepared().get());
    const Recording done = latest();
    EXPECT_EQ(done.id, recording.id);
    EXPECT_EQ(done.state, "done");
    EXPECT_EQ(done.engine, "Parakeet");
    EXPECT_EQ(done.dictationTarget, "original");
    EXPECT_EQ(done.audioFiles, std::vector<std::string>{"microphone.caf"});
    EXPECT_DOUBLE_EQ(done.duration, 2.5);
    ASSERT_EQ(done.segments.size(), 1u);
    EXPECT_EQ(done.segments[0].text, "hello");
    EXPECT_EQ(done.segments[0].track, "You");
    EXPECT_EQ(model->history().get().front(), done);
  }
  EXPECT_EQ(events, std::vector<TalvexEvent>(2, TalvexEvent::dictationStarted));
}

// The translation hot key on this computer's own engines: the synthetic
// Parakeet kit hears an English sentence, Apertium translates it.
// The command line a desktop's shortcut settings run: a toggle whatever the
// behavior setting, and one sent while the history loads waits for it.
TEST_F(DictationRoad, TheCommandTogglesInEitherBehaviorAndWaitsForTheHistory) {
  defaults.setString("mode", std::string(toString(DictationMode::hold)));
  makeModel(false);
  ASSERT_TRUE(model->loadingHistory().get());
  model->toggleFromCommand(false);
  EXPECT_EQ(model->phase(), DictationPhase::idle);
  ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::recording; }));
  EXPECT_EQ(insertion->askedFor.back(), 4242);

  model->toggleFromCommand(false);
  EXPECT_EQ(model->phase(), DictationPhase::processing);
  waitUntilIdle();
  EXPECT_EQ(insertion->inserted, (std::vector<std::pair<std::string, std::string>>{{"Editor", "hello"}}));

  // No target language: the translation's command says so in its own words.
  model->toggleFromCommand(true);
  EXPECT_EQ(model->phase(), DictationPhase::idle);
  EXPECT_EQ(model->error().get(), "Choose a target language in Translate before using the translation shortcut.");
}

// Commands sent while the history loads wait for it and then run one after
// the other: a stop sent right after a start stops it, and each command hears
// what it did.
TEST_F(DictationRoad, CommandsSentWhileTheHistoryLoadsRunInTheirOrder) {
  makeModel(false);
  ASSERT_TRUE(model->loadingHistory().get());
  std::vector<CommandOutcome> answers;
  for (const bool translation : {true, false, false}) {
    model->toggleFromCommand(translation, [&](const CommandOutcome& outcome) { answers.push_back(outcome); });
  }
  EXPECT_TRUE(answers.empty()) << "answered once they ran";
  ASSERT_TRUE(runUntil([&] { return !model->loadingHistory().get(); }));
  executor.runUntilIdle();
  EXPECT_EQ(answers, (std::vector<CommandOutcome>{
                         {false, kNoTargetForCommand},
                         {true, "Dictation started."},
                         {true, "Dictation canceled before recording began."},
                     }));
  EXPECT_EQ(model->phase(), DictationPhase::idle);
  EXPECT_FALSE(recorder->running) << "the user stopped it";
  EXPECT_EQ(recorder->starts, 0);
  EXPECT_TRUE(model->history().get().empty());
}

// A dictation started away from the window (a command, a hot key, the tray)
// has the user looking at another application, and a copy started by a
// command has no window at all: what the user must know goes to the panel as
// well as the status line. A command hears what it did.
TEST_F(DictationRoad, ACommandSaysWhatItDidAndThePanelTellsWhatTheUserMustKnow) {
  makeModel();
  const auto toggle = [&](bool translation) {
    std::optional<CommandOutcome> answer;
    model->toggleFromCommand(translation, [&](const CommandOutcome& outcome) { answer = outcome; });
    return answer.value_or(CommandOutcome{false, "(no answer)"});
  };

  EXPECT_EQ(toggle(true), (CommandOutcome{false, kNoTargetForCommand}));
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(overlay->failure, kNoTargetForCommand);
  EXPECT_TRUE(overlay->visible);
  overlay->failure.reset();
  model->shortcutPressed(true);
  EXPECT_EQ(overlay->failure, "Choose a target language in Translate before using Alt+Super+T.");
  model->shortcutReleased(true);

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string told;
  };
  const Case cases[] = {
      {"copied, no field to insert into", [&] { model->setAutoInsert(false); }, kCopiedWithoutField},
      {"the field changed",
       [&] {
         model->setAutoInsert(true);
         insertion->insertResult = InsertionResult::notDelivered;
       },
       "The field changed or does not allow insertion. Text copied for pasting."},
      {"no accessibility", [&] { insertion->isTrusted = false; }, kAccessibilityStatus},
      {"the clipboard refuses", [&] { pasteboard.refuses = true; },
       "The clipboard did not take the text. It is saved in History."},
      {"nothing recognized",
       [&] {
         fakeTranscriber().onTranscribe = [](const fs::path&, std::stop_token) {
           return std::vector<TranscriptSegment>{};
         };
       },
       kNoSpeech},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    overlay->failure.reset();
    EXPECT_EQ(toggle(false), (CommandOutcome{true, "Dictation started."}));
    executor.runUntilIdle();
    ASSERT_EQ(model->phase(), DictationPhase::recording);
    EXPECT_EQ(toggle(false), (CommandOutcome{true, "Dictation stopped; transcribing."}));
    waitUntilIdle();
    EXPECT_EQ(overlay->failure, c.told);
    EXPECT_TRUE(overlay->visible);
  }

  // Delivered: nothing to tell.
  pasteboard.refuses = false;
  insertion->isTrusted = true;
  insertion->insertResult = InsertionResult::pasteRequested;
  fakeTranscriber().onTranscribe = [](const fs::path&, std::stop_token) { return segmentsOf({"hello"}); };
  overlay->failure.reset();
  toggle(false);
  executor.runUntilIdle();
  toggle(false);
  waitUntilIdle();
  EXPECT_EQ(model->status().get(), "Paste requested in Editor. A copy is available.");
  EXPECT_FALSE(overlay->failure);
  EXPECT_FALSE(overlay->visible);

  // A command that changes nothing says why.
  std::atomic<bool> proceed{false};
  fakeTranscriber().onTranscribe = [&](const fs::path&, std::stop_token) {
    while (!proceed) std::this_thread::sleep_for(1ms);
    return segmentsOf({"hello"});
  };
  model->setTarget("pt");
  toggle(false);
  executor.runUntilIdle();
  const CommandOutcome other = toggle(true);
  EXPECT_EQ(other, (CommandOutcome{false, "Nothing was started or stopped: a dictation is running, which the "
                                          "dictation command stops."}));
  EXPECT_EQ(model->phase(), DictationPhase::recording);
  toggle(false);
  ASSERT_EQ(model->phase(), DictationPhase::processing);
  EXPECT_EQ(toggle(false),
            (CommandOutcome{false, "Nothing was started: the last dictation is still being processed."}));
  EXPECT_EQ(model->phase(), DictationPhase::processing);
  proceed = true;
  waitUntilIdle();

  // Started in the window, whose status line the user sees: the panel
  // tells nothing.
  model->setAutoInsert(false);
  overlay->failure.reset();
  model->button(false, true);
  executor.runUntilIdle();
  model->button(false, true);
  waitUntilIdle();
  EXPECT_EQ(model->status().get(), kCopiedWithoutField);
  EXPECT_FALSE(overlay->failure);
}

TEST_F(DictationRoad, TheTranslationHotKeyPastesTheTranslationMadeOnThisComputer) {
  const std::pair<int, std::string> words[] = {
      {11, kMark + "The"}, {12, kMark + "house"}, {13, kMark + "is"}, {14, kMark + "red"}, {15, "."}};
  ParakeetScript script(kBlank);
  kestrelvox::TokenVocabulary vocabulary;
  std::vector<int> codes(5, 0);
  int token = 1;
  for (const auto& [code, piece] : words) {
    script.on(code, {.token = token}).on(code, token, {.token = kBlank, .probability = 1.0f});
    vocabulary[token++] = piece;
    codes.insert(codes.end(), {code, code, 0});
  }
  codes.insert(codes.end(), 5, 0);
  SyntheticParakeetModels models(AsrModelVersion::v3, script, vocabulary);
  models.install(folder_ / "data" / "Kestrelvox" / "Models");
  transcriber = DictationTranscriber::local();
  textProcessor = DictationTextProcessor::local();
  recorder->writeAudio = [codes](const fs::path& url) {
    std::vector<float> at48k;
    for (float sample : test_support::audio::audioForFrameCodes(codes, 40000)) at48k.insert(at48k.end(), 3, sample);
    test_support::audio::writeAudioFile(url, {at48k}, 48000, test_support::audio::FileKind::caf16);
  };
  makeModel();
  ASSERT_TRUE(runUntil([&] {
    const auto& languages = model->languages().get();
    return std::any_of(languages.begin(), languages.end(), [](const LanguageOption& option) { return option.id == "es"; });
  }));
  model->setTarget("es");

  model->shortcutPressed(true);
  model->shortcutReleased(true);
  executor.runUntilIdle();
  ASSERT_EQ(model->phase(), DictationPhase::recording);
  model->shortcutPressed(true);
  model->shortcutReleased(true);
  // The engine's start-up is slow on a busy machine.
  for (int wait = 0; wait < 6 && model->phase() != DictationPhase::idle; ++wait) runUntil([&] { return model->phase() == DictationPhase::idle; });
  ASSERT_EQ(model->phase(), DictationPhase::idle);

  EXPECT_FALSE(model->error().get()) << *model->error().get();
  EXPECT_EQ(insertion->inserted, (std::vector<std::pair<std::string, std::string>>{{"Editor", "La casa es roja."}}));
  const Recording done = latest();
  EXPECT_EQ(done.state, "done");
  EXPECT_EQ(done.dictationTarget, "es");
  ASSERT_EQ(done.segments.size(), 1u);
  EXPECT_EQ(done.segments[0].text, "The house is red.");
  ASSERT_TRUE(done.translations && done.translations->count("es"));
  const TextArtifact& translation = done.translations->at("es");
  EXPECT_TRUE(done.isCurrent(translation));
  ASSERT_TRUE(translation.segments);
  ASSERT_EQ(translation.segments->size(), 1u);
  EXPECT_EQ((*translation.segments)[0].text, "La casa es roja.");
  EXPECT_EQ((*translation.segments)[0].start, done.segments[0].start);
  EXPECT_EQ((*translation.segments)[0].end, done.segments[0].end);
  EXPECT_EQ(done.textJob, (TextJob{.kind = "translation", .state = "done"}));
}

// ---- Starts that are called off ----

TEST_F(DictationRoad, AStartCancelledBeforeThePermissionAnswerCreatesNothing) {
  captureAccess->answer = std::nullopt;  // the prompt stays open
  makeModel();
  model->setMode(DictationMode::hold);
  model->shortcutPressed(false);
  executor.runUntilIdle();
  ASSERT_EQ(captureAccess->requests, 1);
  EXPECT_TRUE(overlay->visible);
  model->shortcutReleased(false);
  EXPECT_EQ(model->phase(), DictationPhase::idle);
  EXPECT_EQ(model->status().get(), "Dictation canceled");
  EXPECT_FALSE(overlay->visible);
  captureAccess->grant(true);
  executor.runUntilIdle();

  // The same with the cancel action, in toggle mode.
  model->setMode(DictationMode::toggle);
  model->shortcutPressed(false);
  model->shortcutReleased(false);
  executor.runUntilIdle();
  model->cancel();
  EXPECT_EQ(model->status().get(), "Dictation canceled");
  EXPECT_EQ(model->phase(), DictationPhase::idle);
  captureAccess->grant(true);
  executor.runUntilIdle();

  EXPECT_EQ(recorder->starts, 0);
  EXPECT_TRUE(model->history().get().empty());
  EXPECT_TRUE(Library(libraryRoot()).load(false).empty());
  EXPECT_EQ(model->status().get(), "Dictation canceled");
  model->cancel();  // idle: nothing left to cancel, and the status says the cancel was taken
  EXPECT_EQ(model->status().get(), "Canceling\u2026");
  EXPECT_EQ(model->phase(), DictationPhase::idle);
}

TEST_F(DictationRoad, ACaptureThatFailsKeepsWhatWasRecordedAndNothingElse) {
  const Recording earlier = saved({"earlier"}, recordDateNow() - std::chrono::hours(1));
  makeModel();
  captureAccess->answer = false;
  model->button(false);
  executor.runUntilIdle();
  EXPECT_EQ(model->error().get(), "Allow microphone access in System Settings \u2192 Privacy & Security \u2192 Microphone.");
  EXPECT_EQ(model->status().get(), "Could not complete dictation");
  EXPECT_EQ(model->history().get().size(), 1u);

  // The microphone does not start (no sound server): the failure shows where
  // the user is looking, and no empty recording is kept.
  captureAccess->answer = true;
  recorder->startError = "Could not start the microphone. Check your input device.";
  for (int attempt = 0; attempt < 2; ++attempt) {
    overlay->failure.reset();
    model->button(false);
    executor.runUntilIdle();
    EXPECT_EQ(model->phase(), DictationPhase::idle);
    EXPECT_EQ(overlay->failure, "Could not start the microphone. Check your input device.");
    EXPECT_TRUE(overlay->visible);
    ASSERT_EQ(model->history().get().size(), 1u) << "no 0-second entry is left behind";
    EXPECT_EQ(model->history().get().front().id, earlier.id);
    EXPECT_EQ(model->selected().get(), earlier.id);
    std::size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(libraryRoot())) folders += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(folders, 1u);
  }

  // The recorder ending by itself while recording.
  recorder->startError.reset();
  recordWithButton();
  recorder->onError("The microphone stopped recording. Available audio was preserved.");
  EXPECT_EQ(model->phase(), DictationPhase::idle);
  EXPECT_FALSE(recorder->running);
  EXPECT_EQ(latest().state, "interrupted");
  EXPECT_EQ(latest().audioFiles, std::vector<std::string>{"microphone.caf"});
  EXPECT_EQ(model->error().get(), "The microphone stopped recording. Available audio was preserved.");
}

TEST_F(DictationRoad, AfterTheSoundServerStopsAHotKeyDictationFailsInTheOverlayAndKeepsNoEmptyRecording) {
  if (test_support::desktop::runProgram({"sh", "-c", "command -v pulseaudio"}).status != 0) {
    GTEST_SKIP() << "pulseaudio is not installed (scripts/setup installs it)";
  }
  std::optional<test_support::desktop::PrivatePulseAudio> pulse(std::in_place);
  const std::string address = pulse->serverAddress();
  DictationModelServices made = services();
  made.microphone = DictationRecorder::microphone(executor);
  model = DictationModel::make(std::move(made));
  ASSERT_TRUE(runUntil([&] { return !model->loadingHistory().get(); }));

  // With the server up the hot key records, and what it recorded is kept.
  model->shortcutPressed(false);
  model->shortcutReleased(false);
  ASSERT_TRUE(runUntil([&] {
    executor.advance(150ms);  // a meter tick
    return model->phase() == DictationPhase::recording && model->seconds().get() >= 0.05;
  }));
  model->shortcutPressed(false);
  model->shortcutReleased(false);
  waitUntilIdle();
  const Recording recorded = latest();
  EXPECT_EQ(recorded.state, "done");
  EXPECT_GE(recorded.duration, 0.05);

  pulse.reset();
  const test_support::process::ScopedEnvironmentVariable stopped("PULSE_SERVER", address);
  for (int attempt = 0; attempt < 2; ++attempt) {
    overlay->failure.reset();
    model->shortcutPressed(false);
    model->shortcutReleased(false);
    ASSERT_TRUE(runUntil([&] { return overlay->failure.has_value(); })) << "attempt " << attempt;
    EXPECT_EQ(model->phase(), DictationPhase::idle);
    EXPECT_EQ(overlay->failure, "Could not start the microphone. Check your input device.");
    EXPECT_TRUE(overlay->visible);
    EXPECT_EQ(model->error().get(), "Could not start the microphone. Check your input device.");
    ASSERT_EQ(model->history().get().size(), 1u) << "no 0-second entry is left behind";
    EXPECT_EQ(model->history().get().front().id, recorded.id);
    EXPECT_EQ(model->selected().get(), recorded.id);
    EXPECT_EQ(Library(libraryRoot()).load(false).size(), 1u);
    std::size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(libraryRoot())) folders += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(folders, 1u);
  }
}

// ---- Which key owns a dictation ----

TEST_F(DictationRoad, EachHotKeyOwnsItsDictationAndAButtonStartIsStoppedByAnyOfThem) {
  makeModel();
  model->shortcutPressed(true);
  EXPECT_EQ(model->error().get(), "Choose a target language in Translate before using Alt+Super+T.");
  model->button(true);
  EXPECT_EQ(model->error().get(), "Choose a target language in Translate before recording.");
  EXPECT_EQ(model->phase(), DictationPhase::idle);

  model->setTarget("pt");
  model->shortcutPressed(false);
  model->shortcutReleased(false);
  executor.runUntilIdle();
  model->shortcutPressed(true);  // the other key does nothing
  model->shortcutReleased(true);
  EXPECT_EQ(model->phase(), DictationPhase::recording);
  model->shortcutPressed(false);
  model->shortcutReleased(false);
  waitUntilIdle();
  EXPECT_EQ(insertion->inserted.back().second, "hello");

  model->shortcutPressed(true);
  model->shortcutReleased(true);
  executor.runUntilIdle();
  model->shortcutPressed(false);
  model->shortcutReleased(false);
  EXPECT_EQ(model->phase(), DictationPhase::recording);
  model->shortcutPressed(true);
  model->shortcutReleased(true);
  waitUntilIdle();
  EXPECT_EQ(insertion->inserted.back().second, "[pt] hello");
  EXPECT_EQ(latest().dictationTarget, "pt");
  EXPECT_EQ(latest().textJob, (TextJob{.kind = "translation", .state = "done"}));

  const std::function<void()> stops[] = {[&] { model->shortcutPressed(false); },
                                         [&] { model->shortcutPressed(true); }, [&] { model->button(false); }};
  for (const auto& stop : stops) {
    recordWithButton();
    stop();
    EXPECT_EQ(model->phase(), DictationPhase::processing);
    model->shortcutReleased(false);
    model->shortcutReleased(true);
    waitUntilIdle();
    EXPECT_EQ(latest().state, "done");
  }
}

// ---- Delivering the text ----

TEST_F(DictationRoad, TheStatusSaysWhereTheTextWent) {
  makeModel();
  struct Case {
    bool autoInsert;
    bool trusted;
    InsertionResult insertResult;
    const char* status;
    std::optional<std::string> error;
    std::optional<std::string> pasteboard = "hello";
  } cases[] = {
      {false, false, InsertionResult::pasteRequested, kCopiedWithoutField, std::nullopt},
      {true, false, InsertionResult::notDelivered, kAccessibilityStatus, kAccessibilityError},
      {true, true, InsertionResult::notDelivered,
       "The field changed or does not allow insertion. Text copied for pasting.", std::nullopt},
      // Inserted through the accessibility interface: the clipboard stays
      // the user's.
      {true, true, InsertionResult::inserted, "Inserted in Editor.", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    model->setAutoInsert(c.autoInsert);
    insertion->isTrusted = c.trusted;
    insertion->insertResult = c.insertResult;
    if (!c.trusted) insertion->field.reset();
    pasteboard.contents.reset();
    recordWithButton();
    model->button(false);
    waitUntilIdle();
    EXPECT_EQ(model->status().get(), c.status);
    EXPECT_EQ(model->error().get(), c.error);
    EXPECT_EQ(pasteboard.contents, c.pasteboard);
    if (!c.autoInsert) {
      EXPECT_EQ(insertion->askedFor.back(), std::nullopt);
    }
    insertion->field = editor();
  }
}

// The focus is in an application that the accessibility bus does not know:
// where the session's keystrokes reach whichever window has the focus, a
// dictation started by the shortcut or the command is pasted there, as into a
// captured field. One started in this application's own window, or with
// insertion off, is only copied.
TEST_F(DictationRoad, AWindowThatAccessibilityDoesNotSeeGetsThePasteWhereTheSessionCanType) {
  makeModel();
  insertion->frontmost.reset();
  insertion->unseen = InsertionTarget{.pid = 0, .field = {}, .selection = std::nullopt,
                                      .appName = InsertionTarget::kFocusedWindowName};
  struct Case {
    const char* name;
    std::function<void()> start;
    bool autoInsert;
    bool pasted;
  };
  const Case cases[] = {
      {"command", [&] { model->toggleFromCommand(false); }, true, true},
      {"shortcut",
       [&] {
         model->shortcutPressed(false);
         model->shortcutReleased(false);
       },
       true, true},
      {"own window's button", [&] { model->button(false, true); }, true, false},
      {"insertion off", [&] { model->toggleFromCommand(false); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model->setAutoInsert(c.autoInsert);
    insertion->inserted.clear();
    pasteboard.contents.reset();
    c.start();
    executor.runUntilIdle();
    ASSERT_EQ(model->phase(), DictationPhase::recording);
    model->button(false);
    waitUntilIdle();
    if (c.pasted) {
      EXPECT_EQ(insertion->inserted,
                (std::vector<std::pair<std::string, std::string>>{{"the focused window", "hello"}}));
      EXPECT_EQ(model->status().get(), "Paste requested in the focused window. A copy is available.");
    } else {
      EXPECT_TRUE(insertion->inserted.empty());
      EXPECT_EQ(model->status().get(), kCopiedWithoutField);
      EXPECT_EQ(pasteboard.contents, "hello");
    }
  }

  // An application that the bus knows, whose focused element is no editor
  // (a password field, say), gets nothing but the copy.
  insertion->frontmost = 4242;
  insertion->field.reset();
  model->setAutoInsert(true);
  insertion->inserted.clear();
  model->toggleFromCommand(false);
  executor.runUntilIdle();
  model->toggleFromCommand(false);
  waitUntilIdle();
  EXPECT_TRUE(insertion->inserted.empty());
}

// A compositor may give the dictation's panel the keyboard focus: the panel
// is gone before the field is checked and a paste keystroke typed, so the
// focus is back in the field's window. On Wayland the panel may take a few
// frames to go.
TEST_F(DictationRoad, ThePanelGoesBeforeTheTextIsDelivered) {
  makeModel();
  for (const bool hideTakesAWhile : {false, true}) {
    SCOPED_TRACE(hideTakesAWhile ? "a hide that takes a while" : "a hide at once");
    insertion->inserted.clear();
    std::optional<bool> panelShown;
    insertion->onInsert = [&] { panelShown = overlay->visible; };
    model->toggleFromCommand(false);
    executor.runUntilIdle();
    ASSERT_EQ(model->phase(), DictationPhase::recording);
    ASSERT_TRUE(overlay->visible);
    overlay->holdsHide = hideTakesAWhile;
    model->toggleFromCommand(false);
    if (hideTakesAWhile) {
      ASSERT_TRUE(runUntil([&] { return overlay->leaving; }));
      for (int turn = 0; turn < 50 && !panelShown; ++turn) {
        executor.runUntilIdle();
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_FALSE(panelShown) << "the text went while the panel was still on the screen";
      overlay->finishHide();
    }
    waitUntilIdle();
    EXPECT_EQ(panelShown, false);
    EXPECT_EQ(insertion->inserted.size(), 1u);
  }
}

TEST_F(DictationRoad, AClipboardThatRefusesTheTextIsReportedNotCalledCopied) {
  makeModel();
  model->setAutoInsert(false);
  pasteboard.refuses = true;
  recordWithButton();
  model->button(false);
  waitUntilIdle();
  EXPECT_EQ(model->status().get(), "The clipboard did not take the text. It is saved in History.");
  EXPECT_EQ(latest().state, "done");

  pasteboard.refuses = false;
  model->copyResult(latest(), false);
  EXPECT_EQ(model->status().get(), "Text copied");
  pasteboard.refuses = true;
  model->copyResult(latest(), false);
  EXPECT_EQ(model->status().get(), "The clipboard did not take the text. It is saved in History.");
}

// ---- Failures, each kept on disk ----

TEST_F(DictationRoad, CancellingWhileRecordingKeepsTheAudioAndIsNoFailure) {
  makeModel();
  recordWithButton();
  model->cancel();
  EXPECT_EQ(model->phase(), DictationPhase::idle);
  EXPECT_FALSE(model->error().get()) << "the user's own cancel is no error";
  EXPECT_EQ(model->status().get(), "Dictation canceled. Audio remains in History.");
  EXPECT_FALSE(overlay->visible) << "a cancel is no failure to show";
  EXPECT_FALSE(overlay->failure);
  const Recording recording = latest();
  EXPECT_EQ(recording.state, "interrupted");
  EXPECT_EQ(recording.failure, "Dictation canceled. Audio remains in History.");
  EXPECT_DOUBLE_EQ(recording.duration, 2.5);
  EXPECT_EQ(recording.audioFiles, std::vector<std::string>{"microphone.caf"});

  // Cancelled before any audio arrived: nothing remains, and the status does
  // not point to History.
  recorder->recordedSeconds = 0;
  recordWithButton();
  model->cancel();
  EXPECT_FALSE(model->error().get());
  EXPECT_EQ(model->status().get(), "Dictation canceled");
  ASSERT_EQ(model->history().get().size(), 1u);
  EXPECT_EQ(model->history().get().front().id, recording.id);
}

TEST_F(DictationRoad, SilenceKeepsTheEarlierTranscriptAndARetryRecognizesAgain) {
  Recording earlier = saved({"earlier"}, recordDateNow());
  ASSERT_EQ(earlier.duration, 0) << "as a recording recovered after a crash";
  test_support::audio::writeAudioFile(Library(libraryRoot()).folder(earlier.id) / "microphone.caf",
                                      {test_support::audio::silence(8000)}, 16000, test_support::audio::FileKind::caf16);
  makeModel();
  fakeTranscriber().onTranscribe = [](const fs::path&, std::stop_token) { return std::vector<TranscriptSegment>{}; };
  model->retry(earlier, false);
  EXPECT_EQ(model->phase(), DictationPhase::processing);
  waitUntilIdle();
  Recording silent = latest();
  EXPECT_EQ(silent.state, "interrupted");
  EXPECT_EQ(silent.failure, kNoSpeech);
  ASSERT_EQ(silent.segments.size(), 1u);
  EXPECT_EQ(silent.segments[0].text, "earlier");
  EXPECT_DOUBLE_EQ(silent.duration, 0.5) << "the length comes from the audio";
  EXPECT_EQ(model->error().get(), kNoSpeech);
  EXPECT_EQ(model->status().get(), "Audio saved. You can try again.");

  fakeTranscriber().onTranscribe = [](const fs::path&, std::stop_token) { return segmentsOf({"again"}); };
  model->retry(silent, false);
  waitUntilIdle();
  EXPECT_EQ(fakeTranscriber().transcriptions, 2);
  EXPECT_EQ(latest().state, "done");
  EXPECT_FALSE(latest().failure);
  EXPECT_EQ(pasteboard.contents, "again");
  EXPECT_EQ(model->status().get(), kCopiedWithoutField);

  // As a translation without a target: nothing happens.
  model->setError(std::nullopt);
  model->retry(latest(), true);
  EXPECT_EQ(model->error().get(), "Choose a target language before translating.");
  EXPECT_EQ(model->phase(), DictationPhase::idle);
  EXPECT_EQ(fakeTranscriber().transcriptions, 2);
}

TEST_F(DictationRoad, ATranslationThatFailsOrIsStaleInterruptsTheDictation) {
  makeModel();
  model->setTarget("pt");
  fakeTextProcessor().onTranslate = [](const Recording&, const std::string&) -> TextArtifact {
    throw TextProcessingError::languagesMissing({"en", "pt"});
  };
  recordWithButton(true);
  model->button(false);
  waitUntilIdle();
  const std::string missing = TextProcessingError::languagesMissing({"en", "pt"}).what();
  Recording recording = latest();
  EXPECT_EQ(recording.state, "interrupted");
  EXPECT_EQ(recording.failure, missing);
  EXPECT_EQ(recording.textJob, (TextJob{.kind = "translation", .state = "interrupted", .message = missing}));
  EXPECT_EQ(recording.segments.size(), 1u) << "the transcript stays";
  EXPECT_EQ(model->languageDownload().get(), (LanguagePair{"en", "pt"}));
  EXPECT_EQ(model->error().get(), missing);

  fakeTextProcessor().onTranslate = [](const Recording& from, const std::string& target) {
    TextArtifact artifact = translated(from, target);
    artifact.sourceDigest = TranscriptIdentity::digest(segmentsOf({"something else"}));
    return artifact;
  };
  recordWithButton(true);
  EXPECT_FALSE(model->languageDownload().get()) << "a new dictation starts afresh";
  model->button(false);
  waitUntilIdle();
  const char* stale = "The selected translation is not ready. Original text is saved in History.";
  EXPECT_EQ(model->error().get(), stale);
  EXPECT_EQ(latest().state, "interrupted");
  EXPECT_EQ(latest().failure, stale);
  EXPECT_FALSE(pasteboard.contents);
}

TEST_F(DictationRoad, CancellingWhileProcessingInterruptsTheRecording) {
  makeModel();
  fakeTranscriber().onTranscribe = [](const fs::path&, std::stop_token stop) -> std::vector<TranscriptSegment> {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    throw platform::sys::CancellationError();
  };
  recordWithButton();
  model->button(false);
  ASSERT_TRUE(runUntil([&] { return fakeTranscriber().transcriptions == 1; }));
  model->cancel();
  EXPECT_EQ(model->status().get(), "Canceling\u2026");
  waitUntilIdle();
  EXPECT_FALSE(model->error().get()) << "the user's own cancel is no error";
  EXPECT_EQ(model->status().get(), "Processing canceled. Your audio and available text are saved.");
  EXPECT_EQ(latest().state, "interrupted");
  EXPECT_EQ(latest().failure, "Processing canceled. Your audio and available text are saved.");

}

// ---- The level meter ----

TEST_F(DictationRoad, TheMeterFollowsTheRecorderAndTheDurationStays) {
  makeModel();
  recordWithButton();
  struct Case {
    double decibels;
    double level;
  } cases[] = {{0, 1}, {-20, 0.1}, {-160, 1e-8}, {6, std::pow(10.0, 0.3)}};
  for (const Case& c : cases) {
    recorder->averagePower = c.decibels;
    executor.advance(150ms);
    EXPECT_NEAR(model->level().get(), c.level, 1e-9) << c.decibels;
  }
  recorder->recordedSeconds = 3.25;
  executor.advance(150ms);
  EXPECT_DOUBLE_EQ(model->seconds().get(), 3.25);

  fakeTranscriber().onTranscribe = [](const fs::path&, std::stop_token) { return std::vector<TranscriptSegment>{}; };
  model->button(false);
  EXPECT_EQ(model->level().get(), 0);
  waitUntilIdle();
  const int reads = recorder->meterReads;
  executor.advance(1s);
  EXPECT_EQ(recorder->meterReads, reads) << "the timer ended with the recording";
  EXPECT_DOUBLE_EQ(model->seconds().get(), 3.25);
  EXPECT_DOUBLE_EQ(latest().duration, 3.25);
}

}  // namespace
}  // namespace dictation_testing
}  // namespace talvex
