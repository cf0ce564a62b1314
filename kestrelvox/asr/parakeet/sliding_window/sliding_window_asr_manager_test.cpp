#include "kestrelvox/asr/parakeet/sliding_window/sliding_window_asr_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrelvox/download/model_hub.h"
#include "test_support/audio/frame_codes.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ctc/rescorer_kit.h"
#include "test_support/parakeet/synthetic_parakeet.h"

namespace kestrelvox {
namespace {

namespace pa = platform::audio;
using test_support::parakeet::kBlank;
using test_support::parakeet::kMark;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::SyntheticParakeetModels;

constexpr double kRampStep = 1.0 / 1048576.0;  // 2^-20: every sample index exact in a float

pa::PCMBuffer bufferOf(const std::vector<float>& samples, double rate = 16000, std::uint32_t channels = 1) {
  const pa::AudioFormat format = *pa::AudioFormat::make(pa::AudioCommonFormat::pcmFloat32, rate, channels, false);
  const auto frames = static_cast<std::uint32_t>(samples.size() / channels);
  auto buffer = *pa::PCMBuffer::make(format, frames);
  buffer.setFrameLength(frames);
  for (std::uint32_t c = 0; c < channels; ++c) {
    for (std::uint32_t i = 0; i < frames; ++i) buffer.floatChannelData()[c][i] = samples[i * channels + c];
  }
  return buffer;
}

void streamInPieces(SlidingWindowAsrManager& manager, const std::vector<float>& samples, std::size_t piece = 16000) {
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    const std::size_t end = std::min(samples.size(), at + piece);
    manager.streamAudio(bufferOf(std::vector<float>(samples.begin() + at, samples.begin() + end)));
  }
}

// Words of three frames each: code id * 10 says word id, `doubtfulWord`
// with probability 0.5.
ParakeetScript numberWordScript(int doubtfulWord = 0) {
  ParakeetScript script(kBlank);
  for (int id = 1; id <= 9; ++id) {
    script.on(id * 10, {.token = id, .probability = id == doubtfulWord ? 0.5f : 0.9f});
    script.on(id * 10, id, {.token = kBlank, .probability = 1.0f});
  }
  return script;
}

TokenVocabulary numberWordVocabulary() {
  const char* words[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
  TokenVocabulary vocabulary;
  for (int id = 1; id <= 9; ++id) vocabulary[id] = kMark + words[id - 1];
  return vocabulary;
}

std::vector<float> speechSamples(std::size_t samples, const std::map<int, int>& words) {
  std::vector<int> codes(samples / test_support::audio::kSamplesPerCodedFrame + 1, 0);
  for (auto [frame, id] : words) std::fill_n(codes.begin() + frame, 3, id * 10);
  // The codes cover a whole last frame; the stream is exactly `samples` long.
  std::vector<float> audio = test_support::audio::audioForFrameCodes(codes, samples);
  audio.resize(samples);
  return audio;
}

class SlidingWindowAsrManagerTest : public testing::Test {
 protected:
  // (start, length) of every window the preprocessor saw, from a ramp whose
  // sample i holds i * 2^-20.
  // (start, length) of every window the preprocessor saw, from a ramp whose
  // sample i holds i * 2^-20: the first value names the window's first
  // sample, the largest its last (the manager's own padding is silence).
  std::vector<std::pair<std::int64_t, std::int64_t>> windows() const {
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    for (const auto& call : models_.preprocessorProgram().calls()) {
      const std::vector<double>& audio = call.values.at("audio_signal");
      const auto start = static_cast<std::int64_t>(audio.at(0) / kRampStep + 0.5);
      const auto last = static_cast<std::int64_t>(*std::max_element(audio.begin(), audio.end()) / kRampStep + 0.5);
      seen.emplace_back(start, last + 1 - start);
    }
    return seen;
  }
  // Non-silent samples of each window the preprocessor saw.
  std::vector<std::int64_t> soundingSamples() const {
    std::vector<std::int64_t> counts;
    for (const auto& call : models_.preprocessorProgram().calls()) {
      const std::vector<double>& audio = call.values.at("audio_signal");
      counts.push_back(std::count_if(audio.begin(), audio.end(), [](double v) { return v != 0.0; }));
    }
    return counts;
  }

  void SetUp() override {
    models_.setRecordCalls(true);
    models_.preprocessorProgram().setRecordValues(true);
  }

  SyntheticParakeetModels models_{AsrModelVersion::v3, numberWordScript(), numberWordVocabulary()};
};

TEST_F(SlidingWindowAsrManagerTest, WindowsWhileStreamingAndAtTheEnd) {
  using Windows = std::vector<std::pair<std::int64_t, std::int64_t>>;
  const std::pair<std::size_t, Windows> cases[] = {
      {208000, {{0, 208000}, {144000, 64000}}},
      {207999, {{0, 176000}, {144000, 63999}}},
      {192000, {{0, 176000}, {144000, 48000}}},
      {480000, {{0, 208000}, {144000, 240000}, {320000, 160000}}},
  };
  for (const auto& [total, expected] : cases) {
    models_.preprocessorProgram().reset();
    models_.preprocessorProgram().setRecordValues(true);
    std::vector<float> ramp(total);
    for (std::size_t i = 0; i < total; ++i) ramp[i] = static_cast<float>(static_cast<double>(i) * kRampStep);
    SlidingWindowAsrManager manager;
    manager.loadModels(models_.asrModels());
    manager.startStreaming();
    streamInPieces(manager, ramp);
    manager.finish();
    EXPECT_EQ(windows(), expected) << total;
  }
}

TEST_F(SlidingWindowAsrManagerTest, ConvertsOtherFormatsAndCopiesTheRecognizerFormat) {
  SlidingWindowAsrManager manager;
  manager.loadModels(models_.asrModels());
  manager.startStreaming();
  manager.streamAudio(bufferOf(std::vector<float>(2 * 48000, 0.01f), 48000, 2));
  manager.streamAudio(bufferOf(std::vector<float>(8000, 0.01f)));
  manager.finish();
  const auto seen = soundingSamples();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NEAR(static_cast<double>(seen[0]), 24000.0, 100.0);
}

TEST_F(SlidingWindowAsrManagerTest, FinalTextUpdatesAndConfirmation) {
  // Words in the first window, its look-ahead, the second window and the
  // last one; 30 s in all.
  const std::vector<float> audio = speechSamples(480000, {{20, 1}, {60, 2}, {150, 3}, {200, 4}, {320, 5}, {360, 6}});
  SlidingWindowAsrManager manager(SlidingWindowAsrConfig::streaming());
  manager.loadModels(models_.asrModels());
  auto updates = manager.transcriptionUpdates();
  manager.startStreaming();
  streamInPieces(manager, audio);
  EXPECT_EQ(manager.finish(), "one two three four five six");
  EXPECT_EQ(manager.processedChunks(), 3);
  manager.cancel();
  std::vector<SlidingWindowTranscriptionUpdate> seen;
  for (auto& update : updates) seen.push_back(update);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].text, "one two three");
  // 13 s received: enough context, and the scripted words are confident.
  EXPECT_TRUE(seen[0].isConfirmed);
  EXPECT_EQ(seen[0].tokenIds, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(seen[0].ctcDetectedTerms.has_value());
  EXPECT_FALSE(seen[0].ctcAppliedTerms.has_value());
  // Stream-relative times: the second window starts 112.5 frames in, so
  // word 4 at stream frame 200 is stored up to one frame early.
  EXPECT_EQ(seen[1].text, "four");
  ASSERT_EQ(seen[1].tokenTimings.size(), 1u);
  EXPECT_NEAR(seen[1].tokenTimings[0].startTime, 200 * 0.08, 0.081);
  EXPECT_EQ(manager.confirmedTranscript() + " " + manager.volatileTranscript(), "one two three four five six");

  // The same audio transcribed at once says the same.
  AsrManager offline;
  offline.loadModels(models_.asrModels());
  TdtDecoderState state(2);
  EXPECT_EQ(offline.transcribe(audio, state).text, "one two three four five six");
}

TEST_F(SlidingWindowAsrManagerTest, LoadsAnInstalledSetFromItsFolderAndRefusesAMissingOne) {
  test_support::TemporaryDirectory root;
  const std::filesystem::path folder = models_.install(root.path());
  SlidingWindowAsrManager manager;
  manager.loadModels(folder);
  manager.startStreaming();
  streamInPieces(manager, speechSamples(208000, {{20, 1}, {60, 2}}));
  EXPECT_EQ(manager.finish(), "one two");

  // Nothing installed and downloads refused: the failure reaches the caller.
  ModelHub::setOfflineMode(true);
  struct Online {
    ~Online() { ModelHub::setOfflineMode(false); }
  } online;
  SlidingWindowAsrManager empty;
  EXPECT_ANY_THROW(empty.loadModels(root.path() / "empty" / folder.filename()));
  EXPECT_THROW(empty.startStreaming(), ASRError);
}

TEST_F(SlidingWindowAsrManagerTest, ShortStreamDoesNotConfirm) {
  SlidingWindowAsrManager manager;
  manager.loadModels(models_.asrModels());
  auto updates = manager.transcriptionUpdates();
  manager.startStreaming();
  streamInPieces(manager, speechSamples(158400, {{20, 1}}));  // 9.9 s
  std::string text;
  const std::string log = test_support::captureLog([&] { text = manager.finish(); });
  EXPECT_EQ(text, "one");
  EXPECT_NE(log.find("insufficient context (9.9s)"), std::string::npos) << log;
  manager.cancel();
  const auto update = updates.next();
  ASSERT_TRUE(update.has_value());
  EXPECT_FALSE(update->isConfirmed);
  EXPECT_EQ(manager.volatileTranscript(), "one");
  EXPECT_EQ(manager.confirmedTranscript(), "");
}

TEST_F(SlidingWindowAsrManagerTest, ConfirmationIncludesTheThresholdAndTheContextThemselves) {
  const auto decodeOnce = [&](const SlidingWindowAsrConfig& config) {
    SlidingWindowAsrManager manager(config);
    manager.loadModels(models_.asrModels());
    auto updates = manager.transcriptionUpdates();
    manager.startStreaming();
    streamInPieces(manager, speechSamples(160000, {{20, 1}}));  // 10 s
    manager.finish();
    manager.cancel();
    auto update = updates.next();
    EXPECT_TRUE(update.has_value());
    return update.value_or(SlidingWindowTranscriptionUpdate{});
  };
  const float confidence = decodeOnce(SlidingWindowAsrConfig::defaultConfig()).confidence;
  ASSERT_GT(confidence, 0.0f);
  struct Case {
    double threshold;
    double context;
    bool confirms;
  };
  const Case cases[] = {
      {static_cast<double>(confidence), 10.0, true},
      {std::nextafter(static_cast<double>(confidence), 2.0), 10.0, false},
      {static_cast<double>(confidence), std::nextafter(10.0, 11.0), false},
  };
  for (const Case& c : cases) {
    SlidingWindowAsrConfig config;
    config.confirmationThreshold = c.threshold;
    config.minContextForConfirmation = c.context;
    EXPECT_EQ(decodeOnce(config).isConfirmed, c.confirms) << c.threshold << " " << c.context;
  }
}

TEST(SlidingWindowAsrManagerConfirmation, TextIsConfirmedOneWindowLate) {
  // One word in each of four chunks, the third doubtful; 40 s in all.
  SyntheticParakeetModels models{AsrModelVersion::v3, numberWordScript(3), numberWordVocabulary()};
  SlidingWindowAsrManager manager;
  manager.loadModels(models.asrModels());
  auto updates = manager.transcriptionUpdates();
  manager.startStreaming();
  streamInPieces(manager, speechSamples(640000, {{50, 1}, {200, 2}, {350, 3}, {450, 4}}));
  EXPECT_EQ(manager.finish(), "one two three four");
  manager.cancel();
  std::vector<std::pair<std::string, bool>> seen;
  for (auto& update : updates) seen.emplace_back(update.text, update.isConfirmed);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"one", true}, {"two", true}, {"three", false}, {"four", true}}));
  EXPECT_EQ(manager.confirmedTranscript(), "one two three");
  EXPECT_EQ(manager.volatileTranscript(), "four");
}

TEST_F(SlidingWindowAsrManagerTest, FailedWindowsAreCountedAndAllFailedThrowsTheLast) {
  {
    SlidingWindowAsrManager manager;
    manager.loadModels(models_.asrModels());
    models_.preprocessorProgram().failOnCall(1);
    manager.startStreaming();
    streamInPieces(manager, speechSamples(160000, {{20, 1}}));
    try {
      manager.finish();
      ADD_FAILURE() << "every window failed, yet finish() returned";
    } catch (const SlidingWindowAsrError& error) {
      EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::modelProcessingFailed);
    }
    EXPECT_EQ(manager.failedWindowCount(), 1);
  }
  {
    models_.preprocessorProgram().reset();
    SlidingWindowAsrManager manager;
    manager.loadModels(models_.asrModels());
    models_.preprocessorProgram().failOnCall(1);
    manager.startStreaming();
    streamInPieces(manager, speechSamples(480000, {{20, 1}, {200, 4}, {360, 6}}));
    const std::string text = manager.finish();
    EXPECT_EQ(manager.failedWindowCount(), 1);
    EXPECT_EQ(manager.processedChunks(), 2);
    EXPECT_EQ(text.find("one"), std::string::npos) << text;
    EXPECT_NE(text.find("six"), std::string::npos) << text;
  }
}

TEST_F(SlidingWindowAsrManagerTest, WindowStraddlingResetIsDiscarded) {
  SlidingWindowAsrManager manager;
  manager.loadModels(models_.asrModels());
  models_.setPreprocessorHook([&](int callNumber) {
    if (callNumber == 1) manager.reset();
  });
  manager.startStreaming();
  streamInPieces(manager, speechSamples(208000, {{20, 1}, {60, 2}}));
  EXPECT_EQ(manager.finish(), "");
  EXPECT_EQ(manager.processedChunks(), 0);
  EXPECT_EQ(manager.volatileTranscript(), "");
  models_.setPreprocessorHook(nullptr);
}

TEST_F(SlidingWindowAsrManagerTest, AnOlderUpdateStreamEndingDoesNotSilenceTheNewer) {
  SlidingWindowAsrManager manager;
  manager.loadModels(models_.asrModels());
  auto first = manager.transcriptionUpdates();
  auto second = manager.transcriptionUpdates();
  first.cancel();
  manager.startStreaming();
  streamInPieces(manager, speechSamples(160000, {{20, 1}}));
  manager.finish();
  const auto update = second.next();
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->text, "one");
}

TEST_F(SlidingWindowAsrManagerTest, Lifecycle) {
  {
    SlidingWindowAsrManager manager;
    EXPECT_EQ(manager.finish(), "");  // before startStreaming: nothing to wait for
    try {
      manager.startStreaming();
      ADD_FAILURE() << "started without models";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
    manager.cleanup();
    manager.cleanup();
  }
  {
    SlidingWindowAsrManager oversize(SlidingWindowAsrConfig::custom(12.0, 0.9));
    oversize.loadModels(models_.asrModels());
    EXPECT_THROW(oversize.startStreaming(), SlidingWindowAsrError);
  }
  {
    SlidingWindowAsrManager manager;
    manager.loadModels(models_.asrModels());
    manager.startStreaming(AudioSource::system);
    try {
      manager.startStreaming(AudioSource::system);
      ADD_FAILURE() << "a second stream started";
    } catch (const SlidingWindowAsrError& error) {
      EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::streamAlreadyExists);
      EXPECT_STREQ(error.what(), "A stream already exists for source: system");
    }
    EXPECT_EQ(manager.finish(), "");  // no audio
    EXPECT_EQ(models_.preprocessorProgram().callCount(), 0);
  }
  {
    SlidingWindowAsrManager manager;
    manager.loadModels(models_.asrModels());
    manager.startStreaming();
    streamInPieces(manager, speechSamples(160000, {{20, 1}}));
    EXPECT_EQ(manager.finish(), "one");
    manager.reset();
    EXPECT_EQ(manager.volatileTranscript(), "");
    streamInPieces(manager, speechSamples(160000, {{20, 2}}));  // the input is closed: dropped
    EXPECT_EQ(manager.finish(), "");
  }
  {
    SlidingWindowAsrManager manager;
    manager.loadModels(models_.asrModels());
    auto updates = manager.transcriptionUpdates();
    std::atomic<bool> ended = false;
    std::thread consumer([&] {
      for (auto& update : updates) (void)update;
      ended = true;
    });
    manager.startStreaming();
    manager.cancel();
    consumer.join();
    EXPECT_TRUE(ended);
  }
}

TEST_F(SlidingWindowAsrManagerTest, CancelWhileAnotherThreadFinishes) {
  // finish() moves the recognition thread out while cancel() stops it; a
  // race detector (scripts/sanitize tsan) sees any access to the thread
  // object outside the lock.
  for (int round = 0; round < 20; ++round) {
    SlidingWindowAsrManager manager;
    manager.loadModels(models_.asrModels());
    manager.startStreaming();
    manager.streamAudio(bufferOf(std::vector<float>(1600, 0.01f)));
    std::thread canceller([&] { manager.cancel(); });
    manager.finish();
    canceller.join();
    manager.cleanup();
  }
}

// The CTC kit hears "kubernetes" where the recognizer's second word,
// misspelt, is spoken.
TEST(SlidingWindowAsrManagerBoosting, WindowTextCarriesTheRescoredTermsAndTheDecodedTokens) {
  namespace kit = test_support::ctc::rescorer_kit;
  test_support::TemporaryDirectory home;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  test_support::ctc::CtcScript ctcScript(static_cast<int>(kit::pieces().size()) + 1);
  ctcScript.on(20, static_cast<int>(kit::idOf("kubernetes")));
  test_support::ctc::SyntheticCtcModels ctcKit(ctcScript, kit::pieces());
  const auto folder = ctcKit.install(home.path() / "Kestrelvox" / "Models", CtcModelVariant::ctc110m);
  const CtcModels ctcModels = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);

  const TokenVocabulary words{{1, kMark + "we"}, {2, kMark + "kubernets"}, {3, kMark + "daily"}};
  SyntheticParakeetModels parakeet{AsrModelVersion::v3, numberWordScript(), words};
  const std::vector<float> audio = speechSamples(160000, {{10, 1}, {20, 2}, {30, 3}});

  struct Case {
    const char* term;
    const char* pieceWord;
    std::string text;
    std::optional<std::vector<std::string>> detected;
    std::optional<std::vector<std::string>> applied;
  };
  const Case cases[] = {
      {"Kubernetes", "kubernetes", "we Kubernetes daily", std::vector<std::string>{"Kubernetes"},
       std::vector<std::string>{"Kubernetes"}},
      {"Tensorflow", "tensorflow", "we kubernets daily", std::vector<std::string>{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SlidingWindowAsrManager manager;
    manager.loadModels(parakeet.asrModels());
    manager.configureVocabularyBoosting(kit::vocabularyOf({kit::term(c.term, {c.pieceWord})}), ctcModels,
                                        VocabularyBoostingSession::itnDefaultConfig());
    auto updates = manager.transcriptionUpdates();
    manager.startStreaming();
    streamInPieces(manager, audio);
    EXPECT_EQ(manager.finish(), c.text) << c.term;
    manager.cancel();
    const auto update = updates.next();
    ASSERT_TRUE(update.has_value()) << c.term;
    EXPECT_EQ(update->text, c.text);
    EXPECT_EQ(update->tokenIds, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(update->ctcDetectedTerms, c.detected) << c.term;
    EXPECT_EQ(update->ctcAppliedTerms, c.applied) << c.term;
  }
  ::unsetenv("XDG_DATA_HOME");
}

TEST(SlidingWindowAsrManagerHelpers, FrameOffsetAndVolatileJoin) {
  EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({5, 7}, 144000), (std::vector<int>{117, 119}));
  EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({5}, 0), (std::vector<int>{5}));
  EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("", "b"), "b");
  EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("a", ""), "a");
  EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("a b", "c"), "a b c");
}

}  // namespace
}  // namespace kestrelvox
