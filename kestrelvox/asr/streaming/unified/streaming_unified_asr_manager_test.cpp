#include "kestrelvox/asr/streaming/unified/streaming_unified_asr_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support/audio/audio_generators.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/streaming/synthetic_unified.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using test_support::streaming::kMark;
using test_support::streaming::kUnifiedBlank;
using test_support::streaming::StreamingScript;
using test_support::streaming::SyntheticUnifiedModels;

constexpr int kFrame = 1280;
constexpr double kFrameSeconds = 1280.0 / 16000.0;

UnifiedConfig geometry(std::int64_t chunk, std::int64_t right) {
  return {70, chunk, right, 16000, kFrame, 128, 2, 640, kUnifiedBlank, 10};
}
const UnifiedConfig kDefault = geometry(13, 13);

// Code 1 says "one", code 2 "two" in two pieces, code 3 "three".
StreamingScript wordsScript() { return StreamingScript(kUnifiedBlank).word(1, {10}).word(2, {20, 21}).word(3, {30}); }
std::map<std::int64_t, std::string> pieces() {
  return {{10, kMark + "one"}, {20, kMark + "tw"}, {21, "o"}, {30, kMark + "three"}};
}
const std::map<int, std::vector<int>> kWordTokens = {{1, {10}}, {2, {20, 21}}, {3, {30}}};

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
  return test_support::audio::audioForToneCodes(codes, kFrame, total);
}
platform::audio::PCMBuffer bufferOf(const std::vector<float>& samples, std::size_t from = 0,
                                    std::size_t to = std::string::npos) {
  to = std::min(to, samples.size());
  return test_support::audio::makeFloatBuffer({std::vector<float>(samples.begin() + from, samples.begin() + to)}, 16000);
}

// A recognizer loaded from a folder of synthetic models.
struct Rig {
  explicit Rig(UnifiedConfig config = kDefault)
      : kit(wordsScript(), pieces()),
        recognizer(std::make_shared<StreamingUnifiedAsrManager>(std::nullopt, config)) {
    kit.setRecordValues(false);
    recognizer->loadModelsFrom(kit.install(root / "models"));
  }
  void feed(const std::vector<float>& samples, std::size_t from = 0, std::size_t to = std::string::npos) const {
    recognizer->appendAudio(bufferOf(samples, from, to));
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
    Rig rig(geometry(chunk, right));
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
  Rig rig;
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
  Rig rig;
  EXPECT_EQ(rig.recognizer->finish(), "");

  rig.recognizer->reset();
  // 50000 samples: the last word lies in the final look-ahead frames.
  const Speech said = speech(39, {{5, 1}, {36, 2}});
  rig.feed(audioOf(said.codes, 50000));
  EXPECT_EQ(rig.recognizer->finish(), "one two");
  EXPECT_EQ(rig.recognizer->consumeTokenTimings(), said.timings);
}

TEST(StreamingUnifiedAsrManager, TokensOfOneFrameShareItsTimeAndShortenTheEarlierOne) {
  Rig rig;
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
  Rig rig;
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
  Rig rig;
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
  EXPECT_NO_THROW(recognizer.appendAudio(bufferOf(std::vector<float>(40000, 0.0f))));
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
  Rig rig;
  rig.recognizer->cleanup();
  EXPECT_THROW(rig.recognizer->processBufferedAudio(), ASRError);
  rig.recognizer->loadModelsFrom(rig.root / "models");
  const Speech said = speech(30, {{4, 3}});
  rig.feed(audioOf(said.codes));
  EXPECT_EQ(rig.recognizer->finish(), "three");
}

TEST(StreamingUnifiedAsrManagerConcurrency, ResetDuringTheEncoderKeepsTheOldStreamOut) {
  Rig rig;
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
  Rig rig;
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

}  // namespace
}  // namespace kestrelvox
