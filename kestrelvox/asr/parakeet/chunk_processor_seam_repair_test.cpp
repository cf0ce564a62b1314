#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/asr/parakeet/chunk_processor.h"
#include "test_support/parakeet/synthetic_parakeet.h"

namespace kestrelvox {
namespace {

using test_support::parakeet::audioForFrameCodes;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::SyntheticParakeetModels;

using chunk_samples::kFrame;
using test_support::parakeet::kHum;
using test_support::parakeet::kMark;

using test_support::parakeet::processorOver;

// `frames` frames of audio with the given codes at the given frames.
std::vector<float> recording(int frames, const std::map<int, int>& codeAtFrame) {
  std::vector<int> codes(static_cast<std::size_t>(frames), 0);
  for (auto [frame, code] : codeAtFrame) codes[static_cast<std::size_t>(frame)] = code;
  return audioForFrameCodes(codes, static_cast<std::size_t>(frames) * kFrame);
}

void addHum(std::map<int, int>& codes, int from, int count) {
  for (int f = from; f < from + count; ++f) codes[f] = kHum;
}

TEST(SeamGapRepairMeasures, SpeechThresholdFollowsTheLoudnessOfTheRecording) {
  struct Case {
    std::vector<float> frameLevels;
    float threshold;
  } cases[] = {
      {{0, 0, 0, 0}, 0.008f},
      {{0.01f, 0.01f, 0.01f, 0.01f}, 0.003f},
      {{0.1f, 0.1f, 0.1f, 0.1f}, 0.008f},
      {{0.001f, 0.001f, 0.001f, 0.001f}, 0.0005f},
      // Silent frames do not count; rank floor(4 * 0.75) of 0.002, 0.01, 0.01, 0.02.
      {{0, 0.01f, 0, 0.002f, 0.01f, 0.02f}, 0.006f},
  };
  for (const Case& c : cases) {
    std::vector<float> samples;
    for (float level : c.frameLevels) samples.insert(samples.end(), kFrame, level);
    // A partial last frame is ignored, however loud.
    samples.insert(samples.end(), kFrame / 2, 1.0f);
    EXPECT_FLOAT_EQ(processorOver(samples).adaptiveSpeechRmsThreshold(), c.threshold);
  }
}

TEST(SeamGapRepairMeasures, SpeechLikeTimeCountsWholeFramesAboveTheThreshold) {
  std::vector<float> samples(20 * kFrame, 0.0f);
  std::fill_n(samples.begin() + 640, 7 * kFrame, 0.01f);
  const ChunkProcessor processor = processorOver(samples);
  EXPECT_NEAR(processor.speechLikeSeconds(640, 640 + 7 * kFrame, 0.005f), 0.56, 1e-9);
  EXPECT_NEAR(processor.speechLikeSeconds(640, 640 + 6 * kFrame, 0.005f), 0.48, 1e-9);
  EXPECT_EQ(processor.speechLikeSeconds(640, 640 + 7 * kFrame, 0.01f), 0.0);  // strictly above
  EXPECT_EQ(processor.speechLikeSeconds(640, 640 + kFrame - 1, 0.005f), 0.0);
}

TEST(SeamGapRepairMeasures, SpeechLikeTimeFromMeasuredEnergiesIsTheProbesOwn) {
  std::vector<float> samples(20 * kFrame + 100, 0.0f);
  std::fill_n(samples.begin() + 640, 7 * kFrame, 0.01f);
  std::fill(samples.end() - 3 * kFrame, samples.end(), 0.02f);
  const ChunkProcessor processor = processorOver(samples);
  ChunkProcessor::FrameEnergies energies(processor);
  const std::int64_t total = processor.totalSamples;
  for (auto [from, to] : {std::pair<std::int64_t, std::int64_t>{0, 9 * kFrame}, {kFrame, 8 * kFrame - 1},
                          {10 * kFrame, total}, {640, total}}) {
    EXPECT_EQ(processor.speechLikeSeconds(from, to, 0.005f, energies), processor.speechLikeSeconds(from, to, 0.005f))
        << from << " " << to;
  }
}

class SeamGapRepair : public ::testing::Test {
 protected:
  static ParakeetScript script() {
    ParakeetScript s(8192);
    for (int id = 1; id <= 9; ++id) s.on(id * 10, {.token = id});
    return s;
  }

  SyntheticParakeetModels models{AsrModelVersion::v3, script(),
                                 TokenVocabulary{{1, kMark + "one"},
                                                 {2, kMark + "two"},
                                                 {3, kMark + "three"},
                                                 {4, kMark + "four"},
                                                 {5, ","},
                                                 {6, kMark + "One"},
                                                 {7, "teen"},
                                                 {8, kMark + "FOUR"},
                                                 {9, kMark + "nine"}}};
  AsrManager manager{ASRConfig::defaultConfig(), models.asrModels()};

  std::vector<WindowToken> repair(const std::vector<float>& audio, std::vector<WindowToken> tokens,
                                  double minGapSeconds = 1.5, std::int64_t maxModelSamples = 240000) {
    const ChunkProcessor processor = processorOver(audio);
    const TokenVocabulary& vocabulary = *manager.vocabulary();
    return processor.repairSeamGaps(std::move(tokens), manager, 2, maxModelSamples, minGapSeconds, 0.008f,
                                    ChunkProcessor::spliceSafeTokenIds(vocabulary), vocabulary);
  }
  int decodes() const { return models.preprocessorProgram().callCount(); }
};

// Which gaps are decoded again: long enough, and holding enough speech.
// A gap of hum alone recovers nothing, so both windows are tried.
TEST_F(SeamGapRepair, GapsNeedTheMinimumLengthAndHalfASecondOfSpeech) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double minGapSeconds;
    int gapFrames;
    int humFrames;
    int decodes;
  } cases[] = {
      {1.5, 18, 10, 2},
      {1.5, 17, 10, 0},
      {1.5, 18, 7, 2},
      {1.5, 18, 6, 0},
      // Settings that are not numbers or too large for a frame count.
      {nan, 18, 10, 2},
      {nan, 17, 10, 0},
      {inf, 200, 100, 0},
      {1e300, 200, 100, 0},
      {-5, 10, 8, 2},
  };
  for (const Case& c : cases) {
    models.preprocessorProgram().reset();
    const int gapStart = 11;
    const int gapEnd = gapStart + c.gapFrames;
    std::map<int, int> codes;
    addHum(codes, gapStart + 1, c.humFrames);
    const std::vector<WindowToken> tokens{{1, 10, 0.9f, 1}, {2, gapEnd, 0.9f, 1}};
    EXPECT_EQ(repair(recording(gapEnd + 20, codes), tokens, c.minGapSeconds), tokens);
    EXPECT_EQ(decodes(), c.decodes) << c.minGapSeconds << " " << c.gapFrames << " " << c.humFrames;
  }
}

TEST_F(SeamGapRepair, RecoveredWordsAreInsertedWithoutRepeatsOfTheirNeighbours) {
  const WindowToken one{1, 10, 0.9f, 1};
  const WindowToken four{4, 60, 0.9f, 1};
  struct Case {
    const char* name;
    std::map<int, int> codes;  // word codes in the gap; hum keeps it speech-like
    std::vector<WindowToken> expected;
  } cases[] = {
      {"words", {{30, 20}, {40, 30}}, {one, {2, 30, 0.9f, 1}, {3, 40, 0.9f, 1}, four}},
      {"only strictly inside the gap",
       {{11, 20}, {12, 30}, {58, 20}, {59, 30}},
       {one, {3, 12, 0.9f, 1}, {2, 58, 0.9f, 1}, four}},
      {"repeat of the word before", {{14, 10}, {30, 20}}, {one, {2, 30, 0.9f, 1}, four}},
      {"case variant of the word before", {{16, 60}, {30, 20}}, {one, {2, 30, 0.9f, 1}, four}},
      {"far enough from the word before", {{17, 10}, {30, 20}}, {one, {1, 17, 0.9f, 1}, {2, 30, 0.9f, 1}, four}},
      {"repeat of the word after", {{30, 20}, {55, 80}}, {one, {2, 30, 0.9f, 1}, four}},
      {"leading punctuation and word pieces", {{25, 70}, {27, 50}, {30, 20}}, {one, {2, 30, 0.9f, 1}, four}},
  };
  for (Case& c : cases) {
    addHum(c.codes, 41, 8);
    EXPECT_EQ(repair(recording(100, c.codes), {one, four}), c.expected) << c.name;
  }
}

TEST_F(SeamGapRepair, WindowNearTheEndOfTheRecordingKeepsGlobalFrames) {
  // 300 frames: the repair window (187 frames) is moved back to start at frame 113.
  std::map<int, int> codes{{270, 30}};
  addHum(codes, 271, 8);
  const std::vector<WindowToken> tokens{{1, 250, 0.9f, 1}, {4, 298, 0.9f, 1}};
  const std::vector<WindowToken> expected{tokens[0], {3, 270, 0.9f, 1}, tokens[1]};
  EXPECT_EQ(repair(recording(300, codes), tokens), expected);
  // A gap reaching past the end of the recording is measured up to its end.
  const std::vector<WindowToken> beyond{{1, 250, 0.9f, 1}, {4, 400, 0.9f, 1}};
  EXPECT_EQ(repair(recording(300, codes), beyond), (std::vector<WindowToken>{beyond[0], {3, 270, 0.9f, 1}, beyond[1]}));
  // A model window setting beyond what the model takes is clamped, not allocated.
  EXPECT_EQ(repair(recording(300, codes), tokens, 1.5, std::numeric_limits<std::int64_t>::max()), expected);
}

TEST_F(SeamGapRepair, AtMost32GapsAreDecodedAgain) {
  std::map<int, int> codes;
  std::vector<WindowToken> tokens;
  for (int g = 0; g <= 40; ++g) {
    tokens.push_back({1, g * 20, 0.9f, 1});
    if (g < 40) addHum(codes, g * 20 + 5, 8);
  }
  EXPECT_EQ(repair(recording(40 * 20 + 10, codes), tokens), tokens);
  EXPECT_EQ(decodes(), 64);  // 32 gaps, two windows each
}

TEST_F(SeamGapRepair, LaterPassesRepairGapsOpenedByInsertions) {
  // The first pass inserts "two" at 30 from the window at the gap; the
  // window does not reach "three" at 230, which the next pass finds in the
  // gap the insertion left (31..260), from the window centred on it.
  std::map<int, int> codes{{30, 20}, {230, 30}};
  addHum(codes, 31, 8);
  addHum(codes, 231, 8);
  const std::vector<WindowToken> tokens{{1, 10, 0.9f, 1}, {4, 260, 0.9f, 1}};
  const std::vector<WindowToken> expected{tokens[0], {2, 30, 0.9f, 1}, {3, 230, 0.9f, 1}, tokens[1]};
  EXPECT_EQ(repair(recording(300, codes), tokens), expected);
}

}  // namespace
}  // namespace kestrelvox
