#include "talvex/dictation/app/dictation_page.h"

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <algorithm>
#include <semaphore>
#include <thread>

#include "platform/sys/cancellation.h"
#include "talvex/core/local_transcriber.h"
#include "talvex/core/transcript_identity.h"
#include "talvex/dictation/app/history_page.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/ui/control_focus.h"
#include "test_support/base/text_file.h"
#include "test_support/dictation/dictation_model_fixture.h"

namespace talvex::dictation_page_testing {
namespace {

using namespace talvex::dictation_testing;

// The button of `root` with `text`, shown or not; null when there is none.
QPushButton* buttonNamed(const QWidget* root, const QString& text) {
  for (QPushButton* button : root->findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

bool hasText(const QWidget* root, const QString& text) {
  for (const QLabel* label : root->findChildren<QLabel*>()) {
    if (label->text() == text) return true;
  }
  return false;
}

class DictationPageTest : public DictationModelFixture {
 protected:
  void makePage() {
    page = std::make_unique<DictationPage>(*model, [this](const LanguagePair& pair) { opened.push_back(pair); });
  }
  QWidget* content() const { return page->content(); }
  QComboBox* picker() const { return content()->findChild<QComboBox*>(); }
  // A translation whose stored translation was made from another transcript.
  Recording staleTranslation(Date createdAt) {
    Recording recording = saved({"hello", "world"}, createdAt, "pt");
    TextArtifact artifact{.sourceDigest = TranscriptIdentity::digest({TranscriptSegment{.text = "earlier"}})};
    artifact.segments = std::vector<TranscriptSegment>{TranscriptSegment{.text = "ol\u00E1"}};
    recording.translations.emplace();
    (*recording.translations)["pt"] = artifact;
    Library(libraryRoot()).save(recording);
    return recording;
  }

  std::unique_ptr<DictationPage> page;
  std::vector<LanguagePair> opened;
};

TEST_F(DictationPageTest, TranslationWithoutTargetShowsThePromptRowAndStartsNothing) {
  fakeTextProcessor().offered = {{"pt", "Portuguese"}, {"es", "Spanish"}};
  makeModel();
  ASSERT_TRUE(runUntil([&] { return model->languages().get().size() == 2; }));
  model->setSection("Translate");
  makePage();

  EXPECT_TRUE(hasText(content(), "Speak freely. Cross languages."));
  EXPECT_TRUE(hasText(content(),
                      "Choose a target language, then speak. Your speech is transcribed and translated on this computer."));
  ASSERT_NE(picker(), nullptr);
  EXPECT_EQ(picker()->currentText(), "Choose a language\u2026");
  EXPECT_EQ(picker()->count(), 3);
  EXPECT_EQ(picker()->itemText(2), "Spanish");
  EXPECT_TRUE(picker()->isEnabled());

  EXPECT_EQ(page->mainButton()->text(), "Start translation");
  page->mainButton()->click();
  executor.runUntilIdle();
  EXPECT_EQ(model->error().get(), "Choose a target language in Translate before recording.");
  EXPECT_EQ(model->phase(), DictationPhase::idle);
  EXPECT_EQ(captureAccess->requests, 0);

  picker()->setCurrentIndex(1);
  EXPECT_EQ(model->target().get(), "pt");
  model->setTarget("es");
  EXPECT_EQ(picker()->currentText(), "Spanish");

  model->setSection("Dictation");
  EXPECT_EQ(picker(), nullptr);
  EXPECT_TRUE(hasText(content(), "Speak freely. Keep your words."));
}

TEST_F(DictationPageTest, WithoutAnyTranslationLanguageThePageSaysWhyAndStartsNothing) {
  fakeTextProcessor().offered = {};
  makeModel();
  executor.runUntilIdle();
  model->setSection("Translate");
  makePage();
  EXPECT_NE(content()->findChild<QLabel*>("noTranslationLanguages"), nullptr);
  EXPECT_FALSE(page->mainButton()->isEnabled());

  model->setSection("Dictation");
  EXPECT_EQ(content()->findChild<QLabel*>("noTranslationLanguages"), nullptr);
  EXPECT_TRUE(page->mainButton()->isEnabled());
}

TEST_F(DictationPageTest, EveryControlCarriesTheControlFocus) {
  saved({"hi"}, recordDateNow(), "pt");
  makeModel();
  model->setSection("Translate");
  model->setLanguageDownload(LanguagePair{"en", "pt"});
  makePage();
  ASSERT_NE(buttonNamed(content(), "Copy original"), nullptr) << "the result's controls are among them";
  for (QWidget* control : content()->findChildren<QWidget*>()) {
    if (qobject_cast<QAbstractButton*>(control) || qobject_cast<QComboBox*>(control)) {
      EXPECT_TRUE(hasTalvexControlFocus(control)) << control->metaObject()->className();
    }
  }
}

// The user is in this application's window: its dictation goes into no
// other application's field, whatever application the session's focus
// tracking last saw.
TEST_F(DictationPageTest, AStartFromThePageCapturesNoOtherApplicationsField) {
  makeModel();
  makePage();
  page->mainButton()->click();
  executor.runUntilIdle();
  ASSERT_EQ(model->phase(), DictationPhase::recording);
  ASSERT_FALSE(insertion->askedFor.empty());
  EXPECT_EQ(insertion->askedFor.back(), std::nullopt);
}

TEST_F(DictationPageTest, RecordingTurnsTheButtonIntoStopAndShowsRoundedSeconds) {
  fakeTextProcessor().offered = {{"pt", "Portuguese"}};
  makeModel();
  ASSERT_TRUE(runUntil([&] { return !model->languages().get().empty(); }));
  makePage();
  EXPECT_EQ(content()->findChild<QLabel*>("headingSymbol")->property("symbol").toString(), "mic");
  model->button(false);
  executor.runUntilIdle();
  ASSERT_EQ(model->phase(), DictationPhase::recording);
  recorder->recordedSeconds = 59.6;
  executor.advance(std::chrono::milliseconds(150));

  for (const char* section : {"Dictation", "Translate"}) {
    model->setSection(section);
    EXPECT_EQ(page->mainButton()->text(), "Stop recording") << section;
    EXPECT_EQ(page->mainButton()->property("symbol").toString(), "stop.fill");
    EXPECT_TRUE(page->mainButton()->isEnabled());
    EXPECT_EQ(page->hintLabel()->text(), "60 s");
    EXPECT_EQ(content()->findChild<QLabel*>("headingSymbol")->property("symbol").toString(), "mic.fill");
  }
  recorder->recordedSeconds = 61.2;
  executor.advance(std::chrono::milliseconds(150));
  EXPECT_EQ(page->hintLabel()->text(), "61 s") << "follows the seconds without a rebuild";

  // Stopping from the page's own button, then processing.
  std::binary_semaphore proceed(0);
  fakeTranscriber().onTranscribe = [&](const fs::path&, std::stop_token) {
    proceed.acquire();
    return std::vector<TranscriptSegment>{};
  };
  page->mainButton()->click();
  ASSERT_EQ(model->phase(), DictationPhase::processing);
  EXPECT_EQ(page->mainButton()->text(), "Start translation");
  EXPECT_FALSE(page->mainButton()->isEnabled());
  EXPECT_FALSE(picker()->isEnabled());
  proceed.release();
  ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::idle; }));
  EXPECT_TRUE(page->mainButton()->isEnabled());
  EXPECT_TRUE(picker()->isEnabled());
}

TEST(DictationPageText, SecondsAreRoundedToWholeSeconds) {
  const std::pair<double, const char*> cases[] = {{0, "0 s"}, {59.6, "60 s"}, {2.4, "2 s"}, {-0.3, "0 s"},
                                                  {1e300, "1000000000000000 s"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(recordedSecondsText(seconds), text) << seconds;
}

TEST_F(DictationPageTest, PreparingInstallingAndLoadingTheHistoryDisableTheControls) {
  // Loading the history: the executor has not run the loader's answer yet.
  fakeTextProcessor().offered = {{"pt", "Portuguese"}};
  makeModel(false);
  model->setSection("Translate");
  makePage();
  ASSERT_TRUE(model->loadingHistory().get());
  EXPECT_FALSE(picker()->isEnabled());
  EXPECT_FALSE(page->mainButton()->isEnabled());
  ASSERT_TRUE(runUntil([&] { return !model->loadingHistory().get() && !model->languages().get().empty(); }));
  EXPECT_TRUE(picker()->isEnabled());

  // Preparing: the microphone permission is still being asked for.
  model->setTarget("pt");
  captureAccess->answer = std::nullopt;
  page->mainButton()->click();
  executor.runUntilIdle();
  ASSERT_EQ(model->phase(), DictationPhase::preparing);
  EXPECT_FALSE(page->mainButton()->isEnabled());
  EXPECT_FALSE(picker()->isEnabled());
  model->cancel();
  captureAccess->grant(false);
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));

  // Installing Parakeet from the page.
  std::binary_semaphore proceed(0);
  fakeTranscriber().onInstall = [&](const std::function<void()>&, std::stop_token) { proceed.acquire(); };
  buttonNamed(content(), "Set up local Parakeet")->click();
  EXPECT_FALSE(page->mainButton()->isEnabled());
  EXPECT_FALSE(picker()->isEnabled());
  EXPECT_FALSE(buttonNamed(content(), "Set up local Parakeet")->isEnabled());
  proceed.release();
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
  EXPECT_EQ(fakeTranscriber().installs.load(), 1);
  EXPECT_EQ(buttonNamed(content(), "Set up local Parakeet"), nullptr) << "the model is ready now";
  EXPECT_TRUE(hasText(content(), "Parakeet is ready"));
}

TEST_F(DictationPageTest, EachFormOffersTheNewestRecordingOfItsKind) {
  const Date now = recordDateNow();
  staleTranslation(now);
  saved({"older"}, now - std::chrono::hours(1), "es");
  makeModel();
  makePage();
  EXPECT_TRUE(hasText(content(), "Ready for your first dictation"));
  EXPECT_TRUE(hasText(content(), "Your spoken language is preserved automatically."));
  EXPECT_FALSE(hasText(content(), "Latest result"));

  model->setSection("Translate");
  EXPECT_TRUE(hasText(content(), "Latest result"));
  EXPECT_TRUE(hasText(content(), "hello world")) << "the newest translation's transcript";
  buttonNamed(content(), "View history")->click();
  EXPECT_EQ(model->section().get(), "History");

  const Recording plain{.dictationTarget = "original"};
  const Recording translation{.dictationTarget = "pt"};
  const Recording unset{};
  const std::vector<Recording> history{translation, plain, unset};
  EXPECT_EQ(latestResult(history, false)->dictationTarget, "original");
  EXPECT_EQ(latestResult(history, true)->dictationTarget, "pt");
  EXPECT_FALSE(latestResult({translation}, false));
  EXPECT_FALSE(latestResult({plain, unset}, true));
}

// Each form keeps its own status line and its own latest result: the
// dictation page tells nothing of a translation nor the Translate page of a
// plain dictation, and a recording translated from the history is the
// Translate page's latest result, however old the recording is.
TEST_F(DictationPageTest, EachFormShowsItsOwnStatusAndLatestResult) {
  const Date now = recordDateNow();
  const Recording older = saved({"older words"}, now - std::chrono::hours(2));
  test_support::writeTextFile(Library(libraryRoot()).folder(older.id) / "microphone.caf", "");
  saved({"newer words"}, now - std::chrono::hours(1), "pt");
  fakeTranscriber().onTranscribe = [](const fs::path&, std::stop_token) {
    return std::vector<TranscriptSegment>{TranscriptSegment{.text = "spoken now"}};
  };
  fakeTextProcessor().onTranslate = [](const Recording& recording, const std::string& target) {
    TextArtifact artifact{.sourceDigest = TranscriptIdentity::digest(recording.segments)};
    std::vector<TranscriptSegment> segments = recording.segments;
    for (TranscriptSegment& segment : segments) segment.text = "[" + target + "] " + segment.text;
    artifact.segments = segments;
    return artifact;
  };
  insertion->field = InsertionTarget{.pid = 4242, .field = {}, .selection = std::nullopt, .appName = "Editor"};
  fakeTextProcessor().offered = {{"pt", "Portuguese"}};
  makeModel();
  ASSERT_TRUE(runUntil([&] { return !model->languages().get().empty(); }));
  model->setTarget("pt");
  makePage();
  const auto statusLine = [&] { return content()->findChild<QLabel*>("statusLine")->text().toStdString(); };
  const std::string pasted = "Paste requested in Editor. A copy is available.";
  const std::string copied = "Text copied. To insert automatically, start with your shortcut in an editable field.";

  model->button(false);
  executor.runUntilIdle();
  model->button(false);
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
  EXPECT_EQ(statusLine(), pasted);
  EXPECT_TRUE(hasText(content(), "spoken now"));
  model->setSection("Translate");
  EXPECT_EQ(statusLine(), "Ready to listen");
  EXPECT_TRUE(hasText(content(), "newer words"));

  fakeTranscriber().onTranscribe = [](const fs::path&, std::stop_token) {
    return std::vector<TranscriptSegment>{TranscriptSegment{.text = "older words"}};
  };
  model->retry(older, true);
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
  EXPECT_EQ(statusLine(), copied);
  EXPECT_TRUE(hasText(content(), "[pt] older words")) << "the translation just made";
  EXPECT_FALSE(hasText(content(), "newer words"));
  model->setSection("Dictation");
  EXPECT_EQ(statusLine(), pasted);
  EXPECT_TRUE(hasText(content(), "spoken now"));

  // A result copied shows on the page of its kind.
  model->copyResult(model->history().get().front(), false);
  EXPECT_EQ(statusLine(), "Text copied");
  model->setSection("Translate");
  EXPECT_EQ(statusLine(), copied);

  const Recording plain{.dictationTarget = "original"};
  const Recording translation{.dictationTarget = "pt"};
  const Recording retried{.dictationTarget = "pt"};
  const std::vector<Recording> history{translation, plain, retried};
  EXPECT_EQ(latestResult(history, true, retried.id)->id, retried.id);
  EXPECT_EQ(latestResult(history, true, plain.id)->id, translation.id) << "not of the form's kind";
  EXPECT_EQ(latestResult(history, true, kestrelvox::Uuid::random())->id, translation.id) << "no longer in the history";
}

TEST_F(DictationPageTest, ParakeetLinesShowOnlyForTheParakeetEngine) {
  fakeTranscriber().installed = true;
  fakeTranscriber().preloadFails = true;
  makeModel();
  ASSERT_TRUE(runUntil([&] { return model->preparationError().get().has_value(); }));
  model->setModelReady(false);  // as when the files went missing
  makePage();
  EXPECT_TRUE(hasText(content(), QString::fromStdString(*model->preparationError().get())));
  ASSERT_NE(buttonNamed(content(), "Prepare Parakeet again"), nullptr);
  EXPECT_NE(buttonNamed(content(), "Set up local Parakeet"), nullptr);
  const int preloads = fakeTranscriber().preloads;
  buttonNamed(content(), "Prepare Parakeet again")->click();
  ASSERT_TRUE(runUntil([&] { return fakeTranscriber().preloads > preloads && !model->preparingParakeet().get(); }));

  model->setEngine(EngineChoice::apple);
  EXPECT_EQ(buttonNamed(content(), "Prepare Parakeet again"), nullptr);
  EXPECT_EQ(buttonNamed(content(), "Set up local Parakeet"), nullptr);
  EXPECT_FALSE(hasText(content(), QString::fromStdString(model->preparationError().get().value_or("-"))));
}

TEST_F(DictationPageTest, TheResultViewFallsBackWhenNoOutputTextCanBeFormed) {
  const Recording stale = staleTranslation(recordDateNow());
  Recording silent{.dictationTarget = "pt"};
  makeModel();

  QWidget view;
  auto* rows = new QVBoxLayout(&view);
  addResult(rows, *model, stale);
  EXPECT_TRUE(hasText(&view, "Original preserved"));
  EXPECT_EQ(buttonNamed(&view, "Copy text"), nullptr);
  buttonNamed(&view, "Copy original")->click();
  EXPECT_EQ(pasteboard.contents, "hello world");
  auto* group = view.findChild<QToolButton*>();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->text(), "Original text");
  auto* original = view.findChild<QWidget*>("originalTextGroup")->findChild<QLabel*>();
  EXPECT_EQ(original->text(), "hello world");
  EXPECT_TRUE(original->isHidden()) << "closed at first";
  group->click();
  EXPECT_FALSE(original->isHidden());

  QWidget empty;
  addResult(new QVBoxLayout(&empty), *model, silent);
  EXPECT_TRUE(hasText(&empty, "Audio saved. Your text will appear after processing."));
  EXPECT_TRUE(empty.findChildren<QPushButton*>().isEmpty());
  EXPECT_EQ(empty.findChild<QToolButton*>(), nullptr) << "no segments, no original text";

  // Cancelled or cut off: no processing is coming.
  QWidget interrupted;
  addResult(new QVBoxLayout(&interrupted), *model, Recording{.state = "interrupted"});
  EXPECT_FALSE(hasText(&interrupted, "Audio saved. Your text will appear after processing."));
  EXPECT_TRUE(hasText(&interrupted, "Audio saved. Processing did not finish: you can transcribe it again from History."));

  QWidget plain;
  const Recording spoken = saved({"  hi "}, recordDateNow());
  addResult(new QVBoxLayout(&plain), *model, spoken);
  EXPECT_TRUE(hasText(&plain, "hi"));
  buttonNamed(&plain, "Copy text")->click();
  EXPECT_EQ(pasteboard.contents, "hi");
  EXPECT_EQ(plain.findChild<QToolButton*>(), nullptr);
}

// However a dictation ended without a text, its latest result and its
// detail in the history say why as its recording does, and once.
TEST_F(DictationPageTest, ALatestResultWithoutATextGivesItsRecordingsReason) {
  enum class End { stopped, canceledWhileRecording, canceledWhileProcessing, recorderFailed };
  using Transcribe = FakeTranscriber::Transcribe;
  const Transcribe speech = [](const fs::path&, std::stop_token) {
    return std::vector<TranscriptSegment>{TranscriptSegment{.text = "hello world"}};
  };
  const Transcribe silence = [](const fs::path&, std::stop_token) { return std::vector<TranscriptSegment>{}; };
  const Transcribe untilCanceled = [](const fs::path&, std::stop_token stop) -> std::vector<TranscriptSegment> {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    throw platform::sys::CancellationError();
  };
  const Transcribe damaged = [](const fs::path&, std::stop_token) -> std::vector<TranscriptSegment> {
    throw TranscriptionError(TranscriptionError::Kind::invalidAudio, "the header names 0 channels");
  };
  const FakeTextProcessor::Translate stale = [](const Recording&, const std::string&) {
    TextArtifact artifact{.sourceDigest = TranscriptIdentity::digest({TranscriptSegment{.text = "earlier"}})};
    artifact.segments = std::vector<TranscriptSegment>{TranscriptSegment{.text = "ol\u00E1"}};
    return artifact;
  };
  const FakeTextProcessor::Translate missing = [](const Recording&, const std::string& target) -> TextArtifact {
    throw TextProcessingError::languagesMissing(LanguagePair{"en", target});
  };
  struct Case {
    const char* name;
    bool translation;
    End end;
    Transcribe transcribe;
    FakeTextProcessor::Translate translate;
  };
  const Case cases[] = {
      {"no speech", false, End::stopped, silence, nullptr},
      {"no speech to translate", true, End::stopped, silence, nullptr},
      {"transcription failed", false, End::stopped, damaged, nullptr},
      {"translation not ready", true, End::stopped, speech, stale},
      {"translation languages missing", true, End::stopped, speech, missing},
      {"canceled while processing", false, End::canceledWhileProcessing, untilCanceled, nullptr},
      {"canceled while recording", false, End::canceledWhileRecording, speech, nullptr},
      {"the recorder stopped", false, End::recorderFailed, speech, nullptr},
  };
  fakeTextProcessor().offered = {{"pt", "Portuguese"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page.reset();
    model.reset();
    executor.runUntilIdle();
    fakeTranscriber().onTranscribe = c.transcribe;
    fakeTextProcessor().onTranslate = c.translate;
    makeModel();
    ASSERT_TRUE(runUntil([&] { return !model->languages().get().empty(); }));
    model->setTarget("pt");
    model->setSection(c.translation ? "Translate" : "Dictation");
    makePage();

    model->button(c.translation);
    executor.runUntilIdle();
    ASSERT_EQ(model->phase(), DictationPhase::recording);
    switch (c.end) {
      case End::stopped:
        model->button(c.translation);
        break;
      case End::canceledWhileRecording:
        model->cancel();
        break;
      case End::canceledWhileProcessing:
        model->button(c.translation);
        model->cancel();
        break;
      case End::recorderFailed:
        recorder->onError("The microphone stopped recording. Available audio was preserved.");
        break;
    }
    ASSERT_TRUE(runUntil([&] { return model->idle(); }));

    const std::optional<Recording> kept = stored(model->history().get().front().id);
    ASSERT_TRUE(kept && kept->failure);
    const std::size_t newline = kept->failure->find('\n');
    const std::string reason = kept->failure->substr(0, newline);
    ASSERT_EQ(page->latestResult()->id, kept->id);
    // The status line may say it too; the latest result must.
    const auto inResult = [&](const QString& text) {
      const QList<QLabel*> labels = content()->findChildren<QLabel*>();
      return std::any_of(labels.begin(), labels.end(), [&](const QLabel* label) {
        return label->objectName() != "statusLine" && label->text() == text;
      });
    };
    EXPECT_TRUE(inResult(QString::fromStdString(reason))) << reason;
    EXPECT_FALSE(inResult("Audio saved. Processing did not finish: you can transcribe it again from History."));
    EXPECT_FALSE(inResult("Audio saved. Your text will appear after processing."));

    Published<std::string> search{""};
    model->setSelected(kept->id);
    const HistoryPage history(*model, HistoryPageEnvironment{search, nullptr, nullptr});
    int told = 0;
    for (const QLabel* label : history.detail()->findChildren<QLabel*>()) {
      if (label->text().contains(QString::fromStdString(reason))) ++told;
    }
    EXPECT_EQ(told, 1) << "the history's detail says it once";
    // The technical detail after it stays on the detail's failure line.
    if (newline != std::string::npos) {
      const auto* failure = history.detail()->findChild<QLabel*>("detailFailure");
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->text().toStdString(), kept->failure->substr(newline + 1));
    }
  }
}

TEST_F(DictationPageTest, HintsFollowTheHotKeysAndLeadToSettings) {
  makeModel();
  makePage();
  EXPECT_EQ(page->hintLabel()->text(), "Set up your shortcut in Settings");
  ASSERT_NE(buttonNamed(content(), "Set up your shortcut"), nullptr);
  buttonNamed(content(), "Set up your shortcut")->click();
  EXPECT_EQ(model->section().get(), "Settings");

  model->setSection("Dictation");
  model->setShortcutEnabled(true);
  EXPECT_EQ(page->hintLabel()->text().toStdString(), displayText(model->shortcutPreset().get()));
  EXPECT_EQ(buttonNamed(content(), "Set up your shortcut"), nullptr);

  model->setSection("Translate");
  EXPECT_EQ(page->hintLabel()->text(), "Set up your shortcut in Settings");
  EXPECT_NE(buttonNamed(content(), "Set up your shortcut"), nullptr);
  model->setTranslationShortcutEnabled(true);
  EXPECT_EQ(page->hintLabel()->text(), "Alt+Super+T");
  EXPECT_EQ(buttonNamed(content(), "Set up your shortcut"), nullptr);
}

TEST_F(DictationPageTest, MissingLanguagesOpenThePreparationSheetForTheirPair) {
  makeModel();
  makePage();
  EXPECT_EQ(buttonNamed(content(), "Set up translation languages"), nullptr);
  model->setLanguageDownload(LanguagePair{"en", "pt"});
  buttonNamed(content(), "Set up translation languages")->click();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], (LanguagePair{"en", "pt"}));
}

}  // namespace
}  // namespace talvex::dictation_page_testing
