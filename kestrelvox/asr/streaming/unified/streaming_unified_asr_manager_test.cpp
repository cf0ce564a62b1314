#include "kestrelvox/asr/streaming/unified/streaming_unified_asr_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cstdlib>

#include "kestrelvox/download/model_names.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/audio/frame_codes.h"
#include "test_support/ctc/rescorer_kit.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/download/hub_test.h"
#include "test_support/streaming/synthetic_unified.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using test_support::streaming::kMark;
using test_support::streaming::kUnifiedBlank;
using test_support::streaming::StreamingScript;
using test_support::streaming::SyntheticUnifiedModels;

constexpr int kUnifiedFrame = 1280;
constexpr double kFrameSeconds = 1280.0 / 16000.0;

UnifiedConfig geometry(std::int64_t chunk, std::int64_t right) {
  return {70, chunk, right, 16000, kUnifiedFrame, 128, 2, 640, kUnifiedBlank, 10};
}
const UnifiedConfig kDefault = geometry(13, 13);

// Code 1 says "one", code 2 "two" in two pieces, code 3 "three".
// Codes 4, 5 and 6 say "we", "kubernets" and "daily".
StreamingScript streamingUnifiedWordsScript() {
  return StreamingScript(kUnifiedBlank).word(1, {10}).word(2, {20, 21}).word(3, {30}).word(4, {40}).word(5, {41}).word(
      6, {42});
}
std::map<std::int64_t, std::string> pieces() {
  return {{10, kMark + "one"}, {20, kMark + "tw"},        {21, "o"},
          {30, kMark + "three"}, {40, kMark + "we"}, {41, kMark + "kubernets"}, {42, kMark + "daily"}};
}
const std::map<int, std::vector<int>> kWordTokens = {{1, {10}}, {2, {20, 21}}, {3, {30}},
                                                     {4, {40}}, {5, {41}},     {6, {42}}};

// A stream of `frames` frames with the given words (frame, code), each said
// over two frames.
struct Speech {
  std::vector<int> codes;
  std::string text;
  std::vector<TokenTiming> timings;
};
Speech speech(std::size_t frames, const std::vector<std::pair<std::size_t, int>>& words) {
  Speech result{std::vector<int>(frames, 0), "", {}};
  const auto all = pieces();
  for (const auto& [frame, code] : words) {
    result.codes.at(frame) = code;
    if (frame + 1 < frames) result.codes[frame + 1] = code;
    for (int token : kWordTokens.at(code)) {
      std::string text = all.at(token);
      if (text.rfind(kMark, 0) == 0) text.replace(0, kMark.size(), 1, ' ');
      const double start = kFrameSeconds * static_cast<double>(frame);
      if (!result.timings.empty() && start < result.timings.back().endTime) result.timings.back().endTime = start;
      result.timings.push_back({text, token, start, start + kFrameSeconds, SyntheticUnifiedModels::tokenProbability(token)});
      result.text += text;
    }
  }
  result.text.erase(0, result.text.find_first_not_of(' '));
  return result;
}
std::vector<float> audioOf(const std::vector<int>& codes, std::size_t total = 0) {
  return test_support::audio::audioForToneCodes(codes, kUnifiedFrame, total);
}
platform::audio::PCMBuffer streamingUnifiedBufferOf(const std::vector<float>& samples, std::size_t from = 0,
                                    std::size_t to = std::string::npos) {
  to = std::min(to, samples.size());
  return test_support::audio::makeFloatBuffer({std::vector<float>(samples.begin() + from, samples.begin() + to)}, 16000);
}

// A recognizer loaded from a folder of synthetic models.
struct UnifiedRig {
  explicit UnifiedRig(UnifiedConfig config = kDefault)
      : kit(streamingUnifiedWordsScript(), pieces()),
        recognizer(std::make_shared<StreamingUnifiedAsrManager>(std::nullopt, config)) {
    kit.setRecordValues(false);
    recognizer->loadModelsFrom(kit.install(root / "models"));
  }
  void feed(const std::vector<float>& samples, std::size_t from = 0, std::size_t to = std::string::npos) const {
    recognizer->appendAudio(streamingUnifiedBufferOf(samples, from, to));
  }
  int windows() const { return kit.encoderProgram().callCount(); }

  SyntheticUnifiedModels kit;
  test_support::TemporaryDirectory root;
  std::shared_ptr<StreamingUnifiedAsrManager> recognizer;
};

TEST(StreamingUnifiedAsrManager, EveryGeometryTranscribesTheScriptWithItsTimings) {
  std::vector<std::pair<std::size_t, int>> words;
  for (std::size_t frame = 10; frame + 2 < 150; frame += 7) words.push_back({frame, 1 + static_cast<int>(frame % 3)});
  const Speech said = speech(150, words);
  const std::vector<float> audio = audioOf(said.codes);
  for (const auto& [chunk, right] : {std::pair{13, 13}, {7, 7}, {2, 2}, {7, 1}}) {
    SCOPED_TRACE(std::to_string(chunk) + "/" + std::to_string(right));
    UnifiedRig rig(geometry(chunk, right));
    std::vector<std::string> partials;
    rig.recognizer->setPartialTranscriptCallback([&](const std::string& text) {
      partials.push_back(text);
      EXPECT_EQ(rig.recognizer->getPartialTranscript(), text);  // no lock held
    });
    for (std::size_t at = 0; at < audio.size(); at += 7000) {
      rig.feed(audio, at, at + 7000);
      rig.recognizer->processBufferedAudio();
    }
    EXPECT_EQ(rig.recognizer->finish(), said.text);
    EXPECT_EQ(rig.recognizer->consumeTokenTimings(), said.timings);
    EXPECT_TRUE(rig.recognizer->consumeTokenTimings().empty());
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.back(), said.text);
    EXPECT_NE(partials.front().front(), ' ');
  }
}

TEST(StreamingUnifiedAsrManager, FirstWindowWaitsForChunkAndLookAheadAndDecodesOnlyItsChunk) {
  UnifiedRig rig;
  // Words at frames 11 and 14: the first window decodes frames 0 to 12.
  const Speech said = speech(40, {{11, 1}, {14, 3}});
  const std::vector<float> audio = audioOf(said.codes);
  rig.feed(audio, 0, 16000);
  rig.recognizer->processBufferedAudio();
  EXPECT_EQ(rig.windows(), 0);
  rig.feed(audio, 16000, 33279);
  rig.recognizer->processBufferedAudio();
  EXPECT_EQ(rig.windows(), 0);
  rig.feed(audio, 33279, 33280);
  rig.recognizer->processBufferedAudio();
  EXPECT_EQ(rig.windows(), 1);
  EXPECT_EQ(rig.recognizer->getPartialTranscript(), "one");
  EXPECT_EQ(rig.recognizer->consumeTokenTimings(), std::vector<TokenTiming>{said.timings[0]});

  // finish() decodes the held-back frames; a second finish() returns the
  // same text and later calls plan no more windows.
  rig.feed(audio, 33280);
  EXPECT_EQ(rig.recognizer->finish(), "one three");
  const int windows = rig.windows();
  rig.feed(audio);
  rig.recognizer->processBufferedAudio();
  EXPECT_EQ(rig.recognizer->finish(), "one three");
  EXPECT_EQ(rig.windows(), windows);
}

TEST(StreamingUnifiedAsrManager, FinishDecodesWhateverIsBuffered) {
  UnifiedRig rig;
  EXPECT_EQ(rig.recognizer->finish(), "");

  rig.recognizer->reset();
  // 50000 samples: the last word lies in the final look-ahead frames.
  const Speech said = speech(39, {{5, 1}, {36, 2}});
  rig.feed(audioOf(said.codes, 50000));
  EXPECT_EQ(rig.recognizer->finish(), "one two");
  EXPECT_EQ(rig.recognizer->consumeTokenTimings(), said.timings);
}

TEST(StreamingUnifiedAsrManager, EncoderLengthIsBoundedByTheFramesItGave) {
  const Speech said = speech(39, {{5, 1}, {36, 2}});
  const auto transcribeWithLength = [&](double length) {
    UnifiedRig rig;
    auto value = platform::ml::MultiArray::make({1}, platform::ml::DataType::float32);
    value.setValue(0, length);
    rig.kit.encoderProgram().replaceOutput("encoder_length", platform::ml::FeatureValue(value));
    rig.feed(audioOf(said.codes, 50000));
    return rig.recognizer->finish();
  };
  // Beyond every integer type: as many frames as the encoder gave, like any
  // length above that.
  const std::string everyFrame = transcribeWithLength(1e6);
  EXPECT_FALSE(everyFrame.empty());
  EXPECT_EQ(transcribeWithLength(1e30), everyFrame);
  EXPECT_EQ(transcribeWithLength(std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_EQ(transcribeWithLength(-1e30), "");
}

TEST(StreamingUnifiedAsrManager, TokensOfOneFrameShareItsTimeAndShortenTheEarlierOne) {
  UnifiedRig rig;
  const Speech said = speech(40, {{25, 2}});
  rig.feed(audioOf(said.codes));
  EXPECT_EQ(rig.recognizer->finish(), "two");
  const std::vector<TokenTiming> timings = rig.recognizer->consumeTokenTimings();
  ASSERT_EQ(timings.size(), 2u);
  EXPECT_DOUBLE_EQ(timings[0].startTime, 2.0);
  EXPECT_DOUBLE_EQ(timings[0].endTime, 2.0);
  EXPECT_DOUBLE_EQ(timings[1].startTime, 2.0);
  EXPECT_DOUBLE_EQ(timings[1].endTime, 2.08);
}

TEST(StreamingUnifiedAsrManager, ResetAfterFinishStartsANewStreamFromSampleZero) {
  UnifiedRig rig;
  const Speech first = speech(40, {{20, 1}});
  rig.feed(audioOf(first.codes));
  EXPECT_EQ(rig.recognizer->finish(), "one");
  rig.recognizer->reset();
  EXPECT_EQ(rig.recognizer->getPartialTranscript(), "");
  EXPECT_TRUE(rig.recognizer->consumeTokenTimings().empty());

  // The same word again at once: with "one" still the last token it would be
  // taken for the word held on.
  const Speech second = speech(40, {{2, 1}});
  rig.feed(audioOf(second.codes));
  EXPECT_EQ(rig.recognizer->finish(), "one");
  EXPECT_EQ(rig.recognizer->consumeTokenTimings(), second.timings);
}

TEST(StreamingUnifiedAsrManager, ConvertsOtherFormatsBeforeBuffering) {
  UnifiedRig rig;
  const Speech said = speech(60, {{10, 1}, {30, 3}});
  const std::vector<float> audio = audioOf(said.codes);
  // 48 kHz stereo, both channels the same linearly interpolated signal.
  std::vector<float> upsampled;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const float next = i + 1 < audio.size() ? audio[i + 1] : audio[i];
    for (int k = 0; k < 3; ++k) upsampled.push_back(audio[i] + (next - audio[i]) * static_cast<float>(k) / 3.0f);
  }
  rig.recognizer->appendAudio(test_support::audio::makeFloatBuffer({upsampled, upsampled}, 48000, true));
  EXPECT_EQ(rig.recognizer->finish(), "one three");
}

TEST(StreamingUnifiedAsrManager, NeedsLoadedModelsOnlyToProcess) {
  StreamingUnifiedAsrManager recognizer(std::nullopt, kDefault);
  EXPECT_NO_THROW(recognizer.appendAudio(streamingUnifiedBufferOf(std::vector<float>(40000, 0.0f))));
  for (const auto& call : {std::function<void()>([&] { recognizer.processBufferedAudio(); }),
                           std::function<void()>([&] { recognizer.finish(); })}) {
    try {
      call();
      ADD_FAILURE() << "processed without models";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
  }
  EXPECT_EQ(recognizer.displayName(), "Parakeet Unified 0.6B (2080ms)");
  EXPECT_EQ(StreamingUnifiedAsrManager(std::nullopt, geometry(2, 2)).displayName(), "Parakeet Unified 0.6B (320ms)");
  EXPECT_EQ(recognizer.mlConfiguration().computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
}

TEST(StreamingUnifiedAsrManager, CleanupDropsTheModelsUntilLoadedAgain) {
  UnifiedRig rig;
  rig.recognizer->cleanup();
  EXPECT_THROW(rig.recognizer->processBufferedAudio(), ASRError);
  rig.recognizer->loadModelsFrom(rig.root / "models");
  const Speech said = speech(30, {{4, 3}});
  rig.feed(audioOf(said.codes));
  EXPECT_EQ(rig.recognizer->finish(), "three");
}

TEST(StreamingUnifiedAsrManager, AnInt8EncoderThatFailsToLoadIsDiagnosed) {
  const SyntheticUnifiedModels kit(streamingUnifiedWordsScript(), pieces());
  test_support::TemporaryDirectory root;
  kit.encoderProgram().failLoads(platform::ml::ModelLoadError::Kind::unsupported, "no execution plan");
  for (const auto precision : {UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16}) {
    const fs::path folder = kit.install(root / std::string(toString(precision)), precision);
    StreamingUnifiedAsrManager recognizer(std::nullopt, kDefault, precision);
    const std::string log = test_support::captureLog(
        [&] { EXPECT_THROW(recognizer.loadModelsFrom(folder), platform::ml::ModelLoadError); });
    const bool diagnosed = log.find("int8 unified encoder failed to load.") != std::string::npos &&
                           log.find(". Underlying error: ") != std::string::npos;
    EXPECT_EQ(diagnosed, precision == UnifiedEncoderPrecision::int8) << log;
  }
}

class StreamingUnifiedAsrManagerHubTest : public HubTest {};

TEST_F(StreamingUnifiedAsrManagerHubTest, DownloadsIntoTheModelsRootAndLoadsFirstTime) {
  const std::string remote = "Kestrelworks/parakeet-unified-en-0.6b-coreml";
  const SyntheticUnifiedModels kit(streamingUnifiedWordsScript(), pieces());
  const test_support::TemporaryDirectory staging;
  kit.install(staging.path(), UnifiedEncoderPrecision::int8);
  hub->addFolder(remote, staging.path());
  hub->addFile(remote, "metadata.json", "{}");
  const test_support::TemporaryDirectory root;

  StreamingUnifiedAsrManager recognizer(std::nullopt, kDefault);
  recognizer.loadModels(root.path(), std::nullopt);
  const fs::path folder = root / "parakeet-unified-en-0.6b";
  EXPECT_TRUE(fs::exists(folder / ModelNames::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8,
                                                                                     kDefault.contextSuffix())));
  EXPECT_TRUE(fs::exists(folder / "vocab.json"));
  EXPECT_FALSE(fs::exists(folder / "parakeet-unified-en-0.6b"));
  // Loaded from the first download: no purge and download again.
  std::size_t vocabDownloads = 0;
  for (const auto& request : hub->requests()) {
    if (request.path.ends_with("/vocab.json")) ++vocabDownloads;
  }
  EXPECT_EQ(vocabDownloads, 1u);
  const Speech said = speech(30, {{4, 3}});
  recognizer.appendAudio(streamingUnifiedBufferOf(audioOf(said.codes)));
  EXPECT_EQ(recognizer.finish(), "three");
}

TEST(StreamingUnifiedAsrManagerConcurrency, ResetDuringTheEncoderKeepsTheOldStreamOut) {
  UnifiedRig rig;
  const Speech old = speech(30, {{3, 1}});
  rig.feed(audioOf(old.codes));
  rig.kit.encoderProgram().setCost(std::chrono::milliseconds(300));
  std::thread processing([&] { rig.recognizer->processBufferedAudio(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rig.recognizer->reset();
  processing.join();
  EXPECT_EQ(rig.windows(), 1);
  EXPECT_EQ(rig.recognizer->getPartialTranscript(), "");
  EXPECT_TRUE(rig.recognizer->consumeTokenTimings().empty());

  rig.kit.encoderProgram().setCost(std::chrono::microseconds(0));
  const Speech fresh = speech(30, {{3, 3}});
  rig.feed(audioOf(fresh.codes));
  EXPECT_EQ(rig.recognizer->finish(), "three");
  EXPECT_EQ(rig.recognizer->consumeTokenTimings(), fresh.timings);
}

TEST(StreamingUnifiedAsrManagerConcurrency, TwoProcessingThreadsDecodeEachWindowOnce) {
  UnifiedRig rig;
  std::vector<std::pair<std::size_t, int>> words;
  for (std::size_t frame = 2; frame + 2 < 90; frame += 6) words.push_back({frame, 1 + static_cast<int>(words.size() % 3)});
  const Speech said = speech(90, words);
  rig.feed(audioOf(said.codes));
  rig.kit.encoderProgram().setCost(std::chrono::milliseconds(5));
  std::thread other([&] { rig.recognizer->processBufferedAudio(); });
  rig.recognizer->processBufferedAudio();
  other.join();
  // 90 frames hold five complete windows (13 new frames each after 26).
  EXPECT_EQ(rig.windows(), 5);
  EXPECT_EQ(rig.recognizer->finish(), said.text);
  EXPECT_EQ(rig.recognizer->consumeTokenTimings(), said.timings);
  EXPECT_EQ(rig.kit.encoderProgram().maxConcurrentCalls(), 1);
}


// ---- vocabulary boosting ----

TEST(StreamingUnifiedAsrManagerBoosting, SegmentCutEndsBeforeTheLastWordStart) {
  const auto tokens = [](const std::vector<std::string>& texts) {
    std::vector<TokenTiming> timings;
    for (const std::string& text : texts) timings.push_back({text, 0, 0, 0, 1});
    return timings;
  };
  struct Case {
    std::vector<std::string> texts;
    bool force;
    std::optional<std::size_t> cut;
  };
  for (const Case& c : std::vector<Case>{{{}, true, std::nullopt},
                                         {{" tw", "o"}, false, std::nullopt},
                                         {{"o", "k"}, false, std::nullopt},
                                         {{" tw", "o"}, true, 2},
                                         {{" we", " tw", "o"}, false, 1},
                                         {{"o", " we", " tw", "o"}, false, 2}}) {
    EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut(tokens(c.texts), c.force), c.cut) << c.texts.size();
  }
}

TEST(StreamingUnifiedAsrManagerBoosting, LocalTimingsLeaveOutTokensBeforeTheSegment) {
  const std::vector<TokenTiming> timings = {{" a", 1, 0.5, 1.2, 0.5f}, {" b", 2, 1.0, 1.08, 0.25f}, {"c", 3, 2.0, 1.5, 1}};
  EXPECT_EQ(StreamingUnifiedAsrManager::segmentLocalTimings(timings, 1.0),
            (std::vector<TokenTiming>{{" b", 2, 0.0, 1.08 - 1.0, 0.25f}, {"c", 3, 1.0, 0.5, 1}}));
  EXPECT_EQ(StreamingUnifiedAsrManager::segmentLocalTimings(timings, 1.6).size(), 1u);
}

constexpr int kCtcTermCode = 600;

// Speech for both kits: the tones the recognizer reads, and in every frame
// of "kubernets" (code 5) the frame code that makes the CTC kit hear
// "kubernetes", at both half-frame phases so it reads whatever whole number
// of seconds the rescoring audio starts at.
std::vector<float> boostedAudioOf(const std::vector<int>& codes, std::size_t total = 0) {
  std::vector<float> audio = audioOf(codes, total);
  const auto mark = static_cast<float>(0.25 + kCtcTermCode / 1024.0);
  for (std::size_t frame = 0; frame < codes.size(); ++frame) {
    if (codes[frame] != 5) continue;
    audio[frame * kUnifiedFrame] = mark;
    audio[frame * kUnifiedFrame + kUnifiedFrame / 2] = mark;
  }
  return audio;
}

std::string boosted(std::string text) {
  for (std::size_t at; (at = text.find("kubernets")) != std::string::npos;) text.replace(at, 9, "Kubernetes");
  return text;
}

// A loaded recognizer and the CTC kit installed in a private data home.
class UnifiedBoosting : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    ctcFolder_ = ctc_.install(home_.path() / "Kestrelvox" / "Models", CtcModelVariant::ctc110m);
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  void configure() const {
    rig_.recognizer->configureVocabularyBoosting(
        test_support::ctc::rescorer_kit::vocabularyOf({test_support::ctc::rescorer_kit::term("Kubernetes", {"kubernetes"})}),
        CtcModels::loadDirect(ctcFolder_, CtcModelVariant::ctc110m));
  }
  static test_support::ctc::CtcScript ctcScript() {
    test_support::ctc::CtcScript script(static_cast<int>(test_support::ctc::rescorer_kit::pieces().size()) + 1);
    script.on(kCtcTermCode, static_cast<int>(test_support::ctc::rescorer_kit::idOf("kubernetes")));
    return script;
  }
  // Feeds [from, to) in steps of `step`, processing after each.
  void stream(const std::vector<float>& audio, std::size_t from, std::size_t to, std::size_t step = 16000) const {
    for (std::size_t at = from; at < to; at += step) {
      rig_.feed(audio, at, std::min(to, at + step));
      rig_.recognizer->processBufferedAudio();
    }
  }
  int rescorings() const { return ctc_.encoderProgram().callCount(); }
  std::string configuredAfterFiveSeconds(const std::vector<std::pair<std::size_t, int>>& words);

  test_support::TemporaryDirectory home_;
  test_support::ctc::SyntheticCtcModels ctc_{ctcScript(), test_support::ctc::rescorer_kit::pieces()};
  fs::path ctcFolder_;
  UnifiedRig rig_;
};

TEST_F(UnifiedBoosting, TenSecondsAreRescoredOnlyAtFinish) {
  configure();
  const Speech said = speech(125, {{20, 4}, {40, 5}, {60, 6}});
  const std::vector<float> audio = boostedAudioOf(said.codes);
  stream(audio, 0, audio.size());
  EXPECT_EQ(rescorings(), 0);
  EXPECT_EQ(rig_.recognizer->getPartialTranscript(), said.text);
  EXPECT_EQ(rig_.recognizer->finish(), "we Kubernetes daily");
  EXPECT_GE(rescorings(), 1);
  EXPECT_EQ(rig_.recognizer->queuedVocabTokens(), 0u);
  EXPECT_EQ(rig_.recognizer->vocabAudioCount(), 0u);
}

TEST_F(UnifiedBoosting, AfterFifteenSecondsEverythingBeforeTheLastWordIsRescored) {
  configure();
  std::vector<std::pair<std::size_t, int>> words;
  for (std::size_t frame = 20; frame <= 240; frame += 20) words.push_back({frame, 4 + static_cast<int>(words.size() % 3)});
  const Speech said = speech(250, words);
  const std::vector<float> audio = boostedAudioOf(said.codes);
  std::vector<TokenTiming> decoded;
  bool rescored = false;
  for (std::size_t at = 0; at < audio.size() && !rescored; at += 8000) {
    stream(audio, at, at + 8000, 8000);
    const std::vector<TokenTiming> more = rig_.recognizer->consumeTokenTimings();
    decoded.insert(decoded.end(), more.begin(), more.end());
    if (rig_.recognizer->queuedVocabTokens() == decoded.size()) continue;
    rescored = true;
    EXPECT_GE(at + 8000, 240000u) << "rescored before 15 s of audio";
    // Only the last word (one token) waits, with one second of audio before it.
    EXPECT_EQ(rig_.recognizer->queuedVocabTokens(), 1u);
    EXPECT_EQ(rig_.recognizer->vocabAudioGlobalStart(),
              static_cast<std::int64_t>((decoded.back().startTime - 1.0) * 16000));
    std::string rescoredText;
    for (std::size_t i = 0; i + 1 < decoded.size(); ++i) rescoredText += decoded[i].token;
    EXPECT_EQ(rig_.recognizer->getPartialTranscript(), boosted(rescoredText.substr(1)) + decoded.back().token);
  }
  EXPECT_TRUE(rescored);
  stream(audio, std::min(audio.size(), 240000 + 8000 * std::size_t{2}), audio.size());
  // Each rescored segment after the first keeps its leading space.
  EXPECT_EQ(rig_.recognizer->finish(), boosted(said.text));
}

TEST_F(UnifiedBoosting, LongSilenceKeepsAtMostOneWindowOfAudio) {
  configure();
  const std::vector<float> silence = audioOf({}, 16000 * 30);
  for (std::size_t at = 0; at < silence.size(); at += 16000) {
    stream(silence, at, at + 16000);
    EXPECT_LE(rig_.recognizer->vocabAudioCount(), 122880u);
  }
  EXPECT_EQ(rig_.recognizer->finish(), "");
}

// Boosting starts at 5 s, when frames up to 3.12 s have been decoded.
std::string UnifiedBoosting::configuredAfterFiveSeconds(const std::vector<std::pair<std::size_t, int>>& words) {
  const Speech said = speech(200, words);
  const std::vector<float> audio = boostedAudioOf(said.codes);
  stream(audio, 0, 80000);
  EXPECT_EQ(rig_.recognizer->getPartialTranscript(), "kubernets we");
  configure();
  EXPECT_EQ(rig_.recognizer->vocabAudioGlobalStart(), 80000);
  EXPECT_EQ(rig_.recognizer->getPartialTranscript(), "kubernets we");
  stream(audio, 80000, audio.size());
  return rig_.recognizer->finish();
}

TEST_F(UnifiedBoosting, ConfiguringLaterLeavesTheEarlierTextAlone) {
  EXPECT_EQ(configuredAfterFiveSeconds({{10, 5}, {30, 4}, {80, 5}, {100, 6}}), "kubernets we Kubernetes daily");
}

TEST_F(UnifiedBoosting, SegmentWithATokenBeforeTheKeptAudioPassesThrough) {
  // The "kubernets" at 4.0 s is decoded after boosting started, but its
  // audio was never kept.
  EXPECT_EQ(configuredAfterFiveSeconds({{10, 5}, {30, 4}, {50, 5}, {80, 6}, {125, 5}, {150, 4}}),
            "kubernets we kubernets daily kubernets we");
}

TEST_F(UnifiedBoosting, ResetDuringRescoringDropsTheOldSegment) {
  configure();
  const Speech said = speech(125, {{20, 4}, {40, 5}, {60, 6}});
  const std::vector<float> audio = boostedAudioOf(said.codes);
  stream(audio, 0, audio.size());
  ctc_.encoderProgram().setCost(std::chrono::milliseconds(300));
  std::thread finishing([&] { rig_.recognizer->finish(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rig_.recognizer->reset();
  finishing.join();
  EXPECT_EQ(rig_.recognizer->getPartialTranscript(), "");

  ctc_.encoderProgram().setCost(std::chrono::microseconds(0));
  stream(audio, 0, audio.size());
  EXPECT_EQ(rig_.recognizer->finish(), "we Kubernetes daily");
}

}  // namespace
}  // namespace kestrelvox
