#include "talvex/dictation/dictation_model.h"

#include <gtest/gtest.h>

#include "kestrelvox/download/download_error.h"
#include "platform/net/net_error.h"

#include <fstream>
#include <semaphore>

#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "kestrelvox/download/repo.h"
#include "platform/lang/translation_service.h"
#include "talvex/core/shared_model_installation.h"
#include "talvex/core/transcript_identity.h"
#include "test_support/dictation/dictation_model_fixture.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/desktop/private_pulse_audio.h"
#include "test_support/download/hub_environment.h"
#include "test_support/hub/fixture_hub.h"
#include "test_support/parakeet/synthetic_parakeet.h"
#include "test_support/process/holder_process.h"

namespace talvex::dictation_testing {
namespace {

using kestrelvox::AsrModelVersion;
using test_support::parakeet::kBlank;
using test_support::parakeet::kMark;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::SyntheticParakeetModels;

using DictationModelSettings = DictationModelFixture;

TEST_F(DictationModelSettings, AFreshInstallationHasNoHotKeysAndInsertsWithParakeetInToggleMode) {
  transcriber = DictationTranscriber::local();  // nothing installed in the private data folder
  // A machine without the translation program: no language is offered.
  textProcessor = DictationTextProcessor::local({.translation = platform::lang::translationServiceFor("")});
  makeModel(false);
  EXPECT_EQ(model->status().get(), "Loading history\u2026");
  EXPECT_FALSE(model->idle());
  model->shortcutPressed(false);  // ignored while the history loads
  model->button(false);
  EXPECT_EQ(model->phase(), DictationPhase::idle);
  ASSERT_TRUE(runUntil([&] { return !model->loadingHistory().get(); }));

  EXPECT_TRUE(model->idle());
  EXPECT_EQ(model->status().get(), "Ready to listen");
  EXPECT_FALSE(model->shortcutEnabled().get());
  EXPECT_FALSE(model->translationShortcutEnabled().get());
  EXPECT_TRUE(hotKeys->registrations.empty());
  EXPECT_TRUE(model->autoInsert().get());
  EXPECT_EQ(model->engine().get(), EngineChoice::parakeet);
  EXPECT_EQ(model->mode().get(), DictationMode::toggle);
  EXPECT_EQ(model->target().get(), "original");
  EXPECT_EQ(model->source().get(), "auto");
  EXPECT_FALSE(model->modelReady().get());
  EXPECT_FALSE(model->preparingParakeet().get());
  EXPECT_TRUE(model->languages().get().empty());
  EXPECT_TRUE(model->history().get().empty());
  EXPECT_FALSE(model->selected().get());
  EXPECT_TRUE(events.empty());
}

TEST_F(DictationModelSettings, StoredValuesAreReadByTheirRules) {
  defaults.setString("engine", "apple");
  defaults.setString("autoInsert", "yes");
  defaults.setString("mode", "Segurar enquanto fala");
  defaults.setString("target", "pt");
  defaults.setBool("shortcutEnabled", true);
  defaults.setString("dictationShortcutPreset", rawValue(DictationShortcutPreset::controlOptionSpace));
  makeModel();
  EXPECT_EQ(model->engine().get(), EngineChoice::parakeet);
  EXPECT_TRUE(model->autoInsert().get());
  EXPECT_EQ(model->mode().get(), DictationMode::hold);
  EXPECT_EQ(model->target().get(), "pt");
  EXPECT_EQ(hotKeys->byID(), (std::map<std::uint32_t, FakeHotKeys::Registration>{{2, {49, 0x1800, 2}}}));

  // A change of mode stores the current label; the other settings store
  // their raw values.
  model->setMode(DictationMode::hold);
  EXPECT_EQ(defaults.string("mode"), "Hold while speaking");
  model->setEngine(EngineChoice::apple);
  EXPECT_EQ(defaults.string("engine"), "Apple Speech");
  model->setTarget("de");
  EXPECT_EQ(defaults.string("target"), "de");
  model->setAutoInsert(false);
  EXPECT_EQ(defaults.object("autoInsert"), platform::sys::DefaultsValue(false));

  model.reset();
  makeModel();
  EXPECT_EQ(model->engine().get(), EngineChoice::apple);
  EXPECT_FALSE(model->autoInsert().get());
  EXPECT_EQ(model->target().get(), "de");
}

TEST_F(DictationModelSettings, HotKeysAreConfiguredAfterEachOfTheirSettings) {
  makeModel();
  using Registrations = std::map<std::uint32_t, FakeHotKeys::Registration>;

  // A preset change while the key is off only stores it.
  model->setShortcutPreset(DictationShortcutPreset::controlOptionCommandSpace);
  EXPECT_EQ(defaults.string("dictationShortcutPreset"), "\u2303 \u2325 \u2318 Space");
  EXPECT_TRUE(hotKeys->registrations.empty());

  model->setShortcutEnabled(true);
  EXPECT_EQ(hotKeys->byID(), (Registrations{{2, {49, 0x1900, 2}}}));
  model->setShortcutPreset(DictationShortcutPreset::optionCommandD);
  EXPECT_EQ(hotKeys->byID(), (Registrations{{2, {2, 0x900, 2}}}));
  model->setTranslationShortcutEnabled(true);
  EXPECT_EQ(hotKeys->byID(), (Registrations{{2, {2, 0x900, 2}}, {3, {17, 0x900, 3}}}));
  EXPECT_EQ(defaults.object("translationShortcutEnabled"), platform::sys::DefaultsValue(true));

  // A combination another application holds: the setting stays on with the
  // message; turning it off clears the message.
  hotKeys->taken.insert({49, 0x1800});
  model->setShortcutPreset(DictationShortcutPreset::controlOptionSpace);
  EXPECT_TRUE(model->shortcutEnabled().get());
  ASSERT_TRUE(model->shortcutError().get());
  EXPECT_NE(model->shortcutError().get()->find("in use"), std::string::npos);
  EXPECT_EQ(hotKeys->byID(), (Registrations{{3, {17, 0x900, 3}}}));

  model->setShortcutEnabled(false);
  EXPECT_FALSE(model->shortcutError().get());
  EXPECT_EQ(defaults.object("shortcutEnabled"), platform::sys::DefaultsValue(false));
  model->setTranslationShortcutEnabled(false);
  EXPECT_TRUE(hotKeys->registrations.empty());
  EXPECT_FALSE(model->translationShortcutError().get());
}

// A desktop that binds the command line in its own settings: nothing is
// registered and nothing is wrong, whatever the settings say.
TEST_F(DictationModelSettings, ADesktopWithoutHotKeysRegistersNothingAndShowsNoError) {
  hotKeys->unavailable = true;
  defaults.setBool("shortcutEnabled", true);
  defaults.setBool("translationShortcutEnabled", true);
  makeModel();
  EXPECT_TRUE(model->shortcutsByCommand());
  EXPECT_TRUE(hotKeys->registrations.empty());
  EXPECT_FALSE(model->shortcutError().get());
  EXPECT_FALSE(model->translationShortcutError().get());
  model->setShortcutPreset(DictationShortcutPreset::controlOptionSpace);
  EXPECT_TRUE(hotKeys->registrations.empty());
  EXPECT_FALSE(model->shortcutError().get());
}

// A desktop that binds through its portal may refuse a hot key after the
// registration succeeded: its setting says so.
TEST_F(DictationModelSettings, AHotKeyTheDesktopRefusesLaterShowsItsMessage) {
  defaults.setBool("shortcutEnabled", true);
  defaults.setBool("translationShortcutEnabled", true);
  makeModel();
  ASSERT_FALSE(model->shortcutsByCommand());
  hotKeys->offer({{DictationShortcut::signature, kTranslationHotKeyID}, platform::desktop::kHotKeyLost});
  executor.runUntilIdle();
  EXPECT_FALSE(model->shortcutError().get());
  ASSERT_TRUE(model->translationShortcutError().get());
  EXPECT_EQ(*model->translationShortcutError().get(),
            "The desktop did not bind this shortcut. Choose its keys in the desktop's keyboard settings, or turn the "
            "shortcut off and on to be asked again.");
  model->setTranslationShortcutEnabled(false);
  EXPECT_FALSE(model->translationShortcutError().get());
}

// ---- Parakeet preparation and installation ----

ParakeetScript helloScript() {
  ParakeetScript script(kBlank);
  script.on(10, {.token = 1}).on(10, 1, {.token = kBlank, .probability = 1.0f});
  return script;
}

using DictationModelPreparation = DictationModelFixture;

TEST_F(DictationModelPreparation, OnlyAnInstalledUnloadedParakeetIsPreloadedAndOnlyOnce) {
  transcriber = DictationTranscriber::local();
  makeModel();
  model->setEngine(EngineChoice::apple);
  model->setEngine(EngineChoice::parakeet);
  EXPECT_FALSE(model->preparingParakeet().get()) << "the files are missing";

  SyntheticParakeetModels models(AsrModelVersion::v3, helloScript(), {{1, kMark + "hello"}});
  const int loadsBefore = models.preprocessorProgram().loadCount();
  models.install(folder_ / "data" / "Kestrelvox" / "Models");
  model->setEngine(EngineChoice::apple);
  EXPECT_FALSE(model->preparingParakeet().get()) << "not the chosen engine";
  model->setEngine(EngineChoice::parakeet);
  EXPECT_TRUE(model->preparingParakeet().get());
  model->setEngine(EngineChoice::apple);
  model->setEngine(EngineChoice::parakeet);
  model->prepareParakeet();
  ASSERT_TRUE(runUntil([&] { return !model->preparingParakeet().get(); }));
  EXPECT_TRUE(model->parakeetPrepared().get());
  EXPECT_FALSE(model->preparationError().get());
  EXPECT_EQ(models.preprocessorProgram().loadCount() - loadsBefore, 1);

  model->prepareParakeet();  // prepared: nothing more
  EXPECT_FALSE(model->preparingParakeet().get());
}

TEST_F(DictationModelPreparation, AFailedPreloadSaysSoAndATryAfterwardsStartsAgain) {
  fakeTranscriber().installed = true;
  fakeTranscriber().preloadFails = true;
  makeModel();
  ASSERT_TRUE(runUntil([&] { return !model->preparingParakeet().get(); }));
  EXPECT_EQ(model->preparationError().get(),
            "Could not prepare Parakeet. Your audio can still be saved. Try preparing again.");
  EXPECT_FALSE(model->parakeetPrepared().get());
  EXPECT_EQ(model->status().get(), "Ready to listen") << "the preload is not the dictation's business";

  fakeTranscriber().preloadFails = false;
  model->prepareParakeet();
  EXPECT_FALSE(model->preparationError().get());
  ASSERT_TRUE(runUntil([&] { return model->parakeetPrepared().get(); }));
  EXPECT_EQ(fakeTranscriber().preloads, 2);
}

// The set on disk is damaged: a dictation says so in words of ours, and
// preparing Parakeet again downloads it from the hub once; then dictation
// works.
TEST_F(DictationModelPreparation, ADamagedModelIsOfferedForDownloadAndPreparingAgainRepairsIt) {
  test_support::FixtureHub hub;
  const test_support::FixtureHubEnvironment environment(hub);
  ParakeetScript script(kBlank);
  script.on(10, {.token = 1}).on(10, 1, {.token = kBlank, .probability = 1.0f});
  SyntheticParakeetModels models(AsrModelVersion::v3, script, {{1, kMark + "hello"}});
  hub.addFolder(kestrelvox::Repo::parakeetV3.remotePath(), models.install(folder_ / "served"));
  models.install(folder_ / "data" / "Kestrelvox" / "Models");
  const std::string vocabulary =
      kestrelvox::modelFileNames(AsrModelVersion::v3, kestrelvox::ParakeetEncoderPrecision::int8).vocabulary;
  std::ofstream(LocalTranscriber::modelDirectory() / vocabulary, std::ios::trunc) << "{\"0\": ";
  transcriber = DictationTranscriber::local();
  recorder->writeAudio = [](const fs::path& url) {
    std::vector<int> codes(20, 0);
    std::fill_n(codes.begin() + 5, 3, 10);
    std::vector<float> at48k;
    for (float sample : test_support::audio::audioForFrameCodes(codes, 25600)) at48k.insert(at48k.end(), 3, sample);
    test_support::audio::writeAudioFile(url, {at48k}, 48000, test_support::audio::FileKind::caf16);
  };
  model.reset();
  makeModel();
  ASSERT_TRUE(runUntil([&] { return !model->preparingParakeet().get(); }));
  EXPECT_EQ(model->preparationError().get(), "The speech model on this computer is damaged. Download it again?");
  EXPECT_TRUE(model->parakeetDamaged().get());
  EXPECT_TRUE(hub.requests().empty());

  const auto dictate = [&] {
    model->setAutoInsert(false);
    model->button(false);
    executor.runUntilIdle();
    model->button(false);
    return runUntil([&] { return model->phase() == DictationPhase::idle; });
  };
  ASSERT_TRUE(dictate());
  EXPECT_EQ(model->error().get(),
            "The speech model on this computer is damaged. Prepare Parakeet again to download it once more.");
  const Recording failed = *stored(model->history().get().front().id);
  EXPECT_NE(failed.failure->find("not valid JSON"), std::string::npos) << "the technical text, in the detail";
  EXPECT_TRUE(hub.requests().empty()) << "a dictation downloads nothing";

  pasteboard.contents.reset();
  model->prepareParakeet();  // "Prepare Parakeet again"
  ASSERT_TRUE(runUntil([&] { return !model->preparingParakeet().get(); }));
  EXPECT_TRUE(model->parakeetPrepared().get());
  EXPECT_FALSE(model->preparationError().get());
  EXPECT_FALSE(model->parakeetDamaged().get());
  EXPECT_FALSE(hub.requests().empty()) << "the set came from the hub again";
  EXPECT_FALSE(model->error().get()) << "the damaged set's message goes with the repair";

  // The dictation that failed on the damaged set is transcribed now, as one
  // made while the model loads would be.
  ASSERT_TRUE(runUntil([&] { return model->idle() && pasteboard.contents.has_value(); }));
  EXPECT_EQ(pasteboard.contents, "hello");
  const Recording recovered = *stored(failed.id);
  EXPECT_EQ(recovered.state, "done");
  ASSERT_EQ(recovered.segments.size(), 1u);
  EXPECT_EQ(recovered.segments.front().text, "hello");
  EXPECT_FALSE(model->error().get());

  pasteboard.contents.reset();
  ASSERT_TRUE(dictate());
  EXPECT_FALSE(model->error().get());
  EXPECT_EQ(pasteboard.contents, "hello");
  EXPECT_EQ(model->history().get().size(), 2u);
}

TEST_F(DictationModelPreparation, InstallationOccupiesTheDictationAndReportsItsOutcome) {
  makeModel(false);
  model->setupModel();  // still loading the history
  EXPECT_EQ(model->phase(), DictationPhase::idle);
  ASSERT_TRUE(runUntil([&] { return !model->loadingHistory().get(); }));

  std::binary_semaphore proceed(0);
  fakeTranscriber().onInstall = [&](const std::function<void()>&, std::stop_token) { proceed.acquire(); };
  model->setError("earlier");
  model->setupModel();
  EXPECT_EQ(model->phase(), DictationPhase::processing);
  EXPECT_FALSE(model->error().get());
  EXPECT_EQ(model->status().get(), "Downloading and preparing Parakeet\u2026");
  model->setupModel();  // busy: ignored
  model->button(false);
  proceed.release();
  ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::idle; }));
  EXPECT_EQ(fakeTranscriber().installs, 1);
  EXPECT_EQ(recorder->starts, 0);
  EXPECT_TRUE(model->modelReady().get());
  EXPECT_TRUE(model->parakeetPrepared().get());
  EXPECT_EQ(model->status().get(), "Parakeet is ready for offline dictation");

  fakeTranscriber().onInstall = [](const std::function<void()>&, std::stop_token) {
    throw std::runtime_error("The download stalled.");
  };
  model->setupModel();
  ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::idle; }));
  EXPECT_EQ(model->error().get(), "The download stalled.");
  EXPECT_EQ(model->status().get(), "Could not prepare the model");

  // No way to the hub, as the hub client reports it: a sentence of ours.
  for (const bool wrapped : {false, true}) {
    fakeTranscriber().onInstall = [wrapped](const std::function<void()>&, std::stop_token) {
      const platform::net::NetError offline(platform::net::NetError::Code::cannotFindHost, "Could not resolve host");
      if (wrapped) throw kestrelvox::DownloadError::downloadFailed("model.bin", std::make_exception_ptr(offline));
      throw offline;
    };
    model->setupModel();
    ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::idle; }));
    EXPECT_EQ(model->error().get(), DictationModel::kHubUnreachable) << wrapped;
  }

  // Cancelling is the user's choice, not a failure.
  fakeTranscriber().onInstall = [](const std::function<void()>&, std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    throw platform::sys::CancellationError();
  };
  model->setupModel();
  model->cancel();
  EXPECT_EQ(model->status().get(), "Canceling\u2026");
  ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::idle; }));
  EXPECT_EQ(model->status().get(), DictationModel::kDownloadCanceled);
  EXPECT_FALSE(model->error().get());
}

// However fast the hub reports, one update at a time waits for the main
// thread, with the latest report; the next comes no sooner than the interval
// and is not lost; the end of the installation clears it.
TEST_F(DictationModelPreparation, DownloadProgressReachesTheMainThreadWithoutFloodingIt) {
  makeModel();
  using kestrelvox::DownloadPhase;
  std::binary_semaphore burst(0), shown(0), again(0);
  fakeTranscriber().onProgressInstall = [&](const kestrelvox::DownloadProgressHandler& onProgress,
                                            std::stop_token) {
    onProgress({0.0, DownloadPhase::listing()});
    for (std::int64_t bytes = 4; bytes <= 400'000; bytes += 4) {
      onProgress({0.5 * bytes / 1'000'000, DownloadPhase::downloading(0, 2), bytes, 1'000'000});
    }
    burst.release();
    shown.acquire();
    onProgress({0.25, DownloadPhase::downloading(1, 2), 500'000, 1'000'000});
    again.release();
    shown.acquire();
    onProgress({0.75, DownloadPhase::compiling("Encoder.mlmodelc")});
  };
  std::vector<std::optional<ModelDownloadProgress>> updates;
  const Subscription watch =
      model->modelDownload().observe([&](const std::optional<ModelDownloadProgress>& shown) { updates.push_back(shown); });
  model->setupModel();
  burst.acquire();
  executor.runUntilIdle();
  EXPECT_EQ(updates, (std::vector<std::optional<ModelDownloadProgress>>{ModelDownloadProgress{0.4, 400'000, 1'000'000}}))
      << "100,000 reports, one update";
  shown.release();
  again.acquire();
  executor.runUntilIdle();
  executor.advance(DictationModel::kDownloadProgressInterval);
  EXPECT_EQ(model->modelDownload().get(), (ModelDownloadProgress{0.5, 500'000, 1'000'000}));
  shown.release();
  ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::idle; }));
  executor.advance(DictationModel::kDownloadProgressInterval);
  EXPECT_FALSE(model->modelDownload().get()) << "nothing shown after the end";
  EXPECT_TRUE(model->modelReady().get());
}

TEST_F(DictationModelPreparation, AnotherApplicationHoldingTheInstallationIsShownUntilItLetsGo) {
  transcriber = DictationTranscriber::local();
  makeModel();
  SyntheticParakeetModels models(AsrModelVersion::v3, helloScript(), {{1, kMark + "hello"}});
  const fs::path served = models.install(folder_ / "served");
  const fs::path modelsRoot = folder_ / "data" / "Kestrelvox" / "Models";
  test_support::process::HolderProcess holder(
      TALVEX_INSTALL_LOCK_HOLDER,
      {(modelsRoot / kParakeetInstallLockName).string(), served.string(), LocalTranscriber::modelDirectory().string()});
  ASSERT_TRUE(holder.waitUntilLocked());

  model->setupModel();
  ASSERT_TRUE(runUntil([&] { return model->status().get() == "Another Talvex app is setting up Parakeet\u2026"; }));
  EXPECT_EQ(model->phase(), DictationPhase::processing);
  holder.release();
  ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::idle; }));
  EXPECT_EQ(model->status().get(), "Parakeet is ready for offline dictation");
  EXPECT_TRUE(model->modelReady().get());
}

// ---- Start-up and shutdown ----

using DictationModelStartUp = DictationModelFixture;

TEST_F(DictationModelStartUp, AnUnreadableHistoryIsReportedAndDictationStillStarts) {
  openLibrary = [root = libraryRoot()] {
    Library library(root);
    fs::remove_all(root);
    std::FILE* file = std::fopen(root.c_str(), "w");  // a file where the folder should be
    if (file) std::fclose(file);
    return library;
  };
  makeModel();
  EXPECT_EQ(model->status().get(), "Could not load history");
  ASSERT_TRUE(model->error().get());
  EXPECT_TRUE(model->history().get().empty());
  model->button(false);
  EXPECT_EQ(model->phase(), DictationPhase::preparing);
  EXPECT_EQ(events, std::vector<TalvexEvent>{TalvexEvent::dictationStarted});
}

TEST_F(DictationModelStartUp, ALibraryThatCannotBeOpenedStopsTheApplication) {
  openLibrary = []() -> Library { throw std::runtime_error("No home folder."); };
  makeModel();
  EXPECT_FALSE(model);
  EXPECT_EQ(presented, std::vector<std::string>{"Could not open history: No home folder."});
  EXPECT_EQ(exitStatus, 1);
}

TEST_F(DictationModelStartUp, TheHistoryIsLoadedNewestFirstWithTheNewestSelected) {
  const Date now = recordDateNow();
  const Recording older = saved({"older"}, now - 1h);
  const Recording newer = saved({"newer"}, now);
  Recording left = saved({}, now - 2h);
  left.state = "transcribing";
  Library(libraryRoot()).save(left);
  makeModel();
  ASSERT_EQ(model->history().get().size(), 3u);
  EXPECT_EQ(model->history().get()[0].id, newer.id);
  EXPECT_EQ(model->history().get()[1].id, older.id);
  EXPECT_EQ(model->history().get()[2].state, "interrupted") << "recovered";
  EXPECT_EQ(model->selected().get(), newer.id);
  EXPECT_EQ(model->current()->id, newer.id);
}

TEST_F(DictationModelStartUp, ShutdownReleasesEverythingInOrder) {
  const Recording recording = saved({"hello"}, recordDateNow());
  std::FILE* file = std::fopen((Library(libraryRoot()).folder(recording.id) / "microphone.caf").c_str(), "w");
  if (file) std::fclose(file);
  makeModel();
  model->setShortcutEnabled(true);
  model->setTranslationShortcutEnabled(true);
  model->play(recording);
  model->button(false);  // a dictation: the player stops, the overlay appears
  executor.runUntilIdle();
  ASSERT_EQ(model->phase(), DictationPhase::recording);
  const int reads = recorder->meterReads;
  log->clear();

  model->shutdown();
  EXPECT_EQ(*log, (std::vector<std::string>{"microphone state read", "unregister 2", "unregister 3", "player stop",
                                            "overlay hide"}));
  executor.advance(1s);
  EXPECT_EQ(recorder->meterReads, reads) << "the level timer is stopped";
}

// ---- History selection, copying and playback ----

using DictationModelHistory = DictationModelFixture;

TEST_F(DictationModelHistory, TheLatestCopyableResultSkipsRecordingsWithoutText) {
  makeModel();
  EXPECT_FALSE(model->latestCopyableResult());
  model->setSelected(kestrelvox::Uuid::random());
  model->showLatestSavedResult();
  EXPECT_FALSE(model->selected().get());
  EXPECT_EQ(model->section().get(), "History");
  model.reset();

  const Date now = recordDateNow();
  const Recording silent = saved({}, now - 1h);
  makeModel();
  model->setSelected(std::nullopt);
  model->showLatestSavedResult();
  EXPECT_EQ(model->selected().get(), silent.id) << "nothing copyable: the newest";
  model.reset();

  const Recording spoken = saved({"  hello ", "world\n"}, now - 2h);
  const Recording interrupted = saved({" "}, now);
  makeModel();
  ASSERT_TRUE(model->latestCopyableResult());
  EXPECT_EQ(model->latestCopyableResult()->id, spoken.id);
  model->showLatestSavedResult();
  EXPECT_EQ(model->selected().get(), spoken.id);
  EXPECT_EQ(model->current()->id, spoken.id);
  (void)interrupted;
}

TEST_F(DictationModelHistory, CopyingTakesTheTranslationOfATranslationDictation) {
  Recording translated = saved({"hello"}, recordDateNow(), "pt");
  TextArtifact artifact{.text = "ignored", .sourceDigest = TranscriptIdentity::digest(translated.segments)};
  artifact.segments = std::vector<TranscriptSegment>{TranscriptSegment{.text = "ol\u00E1"}};
  translated.translations.emplace();
  (*translated.translations)["pt"] = artifact;
  Recording stale = translated;
  stale.id = kestrelvox::Uuid::random();
  (*stale.translations)["pt"].sourceDigest = TranscriptIdentity::digest({TranscriptSegment{.text = "earlier"}});
  makeModel();

  model->copyResult(translated, false);
  EXPECT_EQ(pasteboard.contents, "ol\u00E1");
  EXPECT_EQ(model->status().get(), "Text copied");
  model->copyResult(translated, true);
  EXPECT_EQ(pasteboard.contents, "hello");

  model->copyResult(stale, false);
  EXPECT_EQ(model->error().get(), "The selected translation is not ready. Original text is saved in History.");
  EXPECT_EQ(pasteboard.contents, "hello") << "left as it was";
  Recording plain = translated;
  plain.dictationTarget = "original";
  plain.segments.clear();
  model->copyResult(plain, false);
  EXPECT_EQ(model->error().get(), "No speech recognized. Your audio was preserved so you can retry.");
}

class DictationModelPlayback : public DictationModelFixture {
 protected:
  // A saved recording with `seconds` of audio in its folder.
  Recording withAudio(double seconds) {
    const Recording recording = saved({"hello"}, recordDateNow());
    const auto tone = test_support::audio::sine(440, 16000, static_cast<std::size_t>(seconds * 16000));
    test_support::audio::writeAudioFile(Library(libraryRoot()).folder(recording.id) / "microphone.wav", {tone}, 16000,
                                        test_support::audio::FileKind::wav16);
    return recording;
  }
};

TEST_F(DictationModelPlayback, PlayStartsAndStopsAndTheEndOfAudioClearsPlaying) {
  const Recording recording = withAudio(0.1);
  const Recording silent = saved({"no audio"}, recordDateNow() - 1h);
  makeModel();

  model->play(silent);
  EXPECT_FALSE(model->playing().get());
  EXPECT_FALSE(lastPlayer);

  log->clear();
  model->play(recording);
  EXPECT_TRUE(model->playing().get());
  ASSERT_TRUE(lastPlayer);
  EXPECT_EQ(lastPlayer->file.filename(), "microphone.wav");
  model->play(recording);
  EXPECT_FALSE(model->playing().get());
  EXPECT_EQ(*log, (std::vector<std::string>{"player play", "player stop"}));

  // The end of the audio, reported from another thread.
  model->play(recording);
  std::thread([callback = lastPlayer->onFinish] { callback(false); }).join();
  EXPECT_TRUE(model->playing().get()) << "only on the main executor";
  executor.runUntilIdle();
  EXPECT_FALSE(model->playing().get());

  playerError = "The file microphone.wav is not readable audio.";
  model->play(recording);
  EXPECT_EQ(model->error().get(), "The file microphone.wav is not readable audio.");
  EXPECT_FALSE(model->playing().get());
}

TEST_F(DictationModelPlayback, APlaybackThatDoesNotStartIsNotShownAsPlaying) {
  const Recording recording = withAudio(0.1);
  playerStarts = false;
  makeModel();
  model->play(recording);
  EXPECT_FALSE(model->playing().get());
  // The next press tries again instead of stopping a playback that never ran.
  log->clear();
  model->play(recording);
  EXPECT_EQ(*log, (std::vector<std::string>{"player play"}));
}

TEST_F(DictationModelPlayback, PlayIsIgnoredWhileADictationRuns) {
  const Recording recording = withAudio(0.1);
  makeModel();
  model->button(false);
  executor.runUntilIdle();
  ASSERT_EQ(model->phase(), DictationPhase::recording);
  model->play(recording);
  EXPECT_FALSE(lastPlayer);

  std::binary_semaphore proceed(0);
  fakeTranscriber().onTranscribe = [&](const fs::path&, std::stop_token) {
    proceed.acquire();
    return std::vector<TranscriptSegment>{};
  };
  model->button(false);
  ASSERT_EQ(model->phase(), DictationPhase::processing);
  model->play(recording);
  EXPECT_FALSE(lastPlayer);
  proceed.release();
  ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::idle; }));
}

TEST_F(DictationModelPlayback, TheSystemPlayerReportsTheEndOfARecording) {
  test_support::desktop::PrivatePulseAudio pulse;
  const Recording recording = withAudio(0.2);
  makeModel();
  auto services = this->services();
  services.makePlayer = DictationPlayer::open;
  model.reset();
  model = DictationModel::make(std::move(services));
  ASSERT_TRUE(runUntil([&] { return !model->loadingHistory().get(); }));
  model->play(recording);
  EXPECT_TRUE(model->playing().get());
  EXPECT_FALSE(model->error().get());
  EXPECT_TRUE(runUntil([&] { return !model->playing().get(); }));
}

}  // namespace
}  // namespace talvex::dictation_testing
