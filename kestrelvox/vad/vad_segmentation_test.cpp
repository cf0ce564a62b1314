#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "kestrelvox/vad/vad_manager.h"
#include "test_support/vad/synthetic_silero_vad.h"

namespace kestrelvox {
namespace {

using Range = VadManager::SampleRange;
using test_support::vad::constantChunks;
using test_support::vad::SyntheticSileroVad;

// Probabilities from (count, value) runs.
std::vector<float> runs(std::initializer_list<std::pair<int, float>> list) {
  std::vector<float> out;
  for (const auto& [count, value] : list) out.insert(out.end(), static_cast<std::size_t>(count), value);
  return out;
}

VadSegmentationConfig withChange(void (*change)(VadSegmentationConfig&)) {
  VadSegmentationConfig config;
  if (change != nullptr) change(config);
  return config;
}

TEST(VadSegmentation, DetectsPaddedRangesFromProbabilities) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> pauseAt20 = runs({{60, 0.9f}});
  pauseAt20[20] = 0.1f;
  std::vector<float> weakPauseAt20 = pauseAt20;
  weakPauseAt20[20] = 0.5f;
  struct Case {
    const char* name;
    std::vector<float> probabilities;
    std::int64_t total;
    VadSegmentationConfig config;
    std::vector<Range> expected;
  };
  const std::vector<Case> cases = {
      {"open range to the total", runs({{10, 0.9f}}), 40960, VadSegmentationConfig(), {{0, 40960}}},
      {"silence ends the range", runs({{5, 0.9f}, {5, 0.1f}}), 40960, VadSegmentationConfig(), {{0, 22080}}},
      {"between thresholds changes nothing", runs({{5, 0.9f}, {5, 0.8f}, {5, 0.1f}}), 61440, VadSegmentationConfig(), {{0, 42560}}},
      {"split at the qualifying pause", pauseAt20, 245760, VadSegmentationConfig(), {{0, 83520}, {84416, 245760}}},
      {"split at the only pause", weakPauseAt20, 245760, VadSegmentationConfig(), {{0, 83520}, {84416, 245760}}},
      {"split without a pause", runs({{60, 0.9f}}), 245760, VadSegmentationConfig(), {{0, 218688}, {219584, 245760}}},
      {"too short open range", {0.1f, 0.1f, 0.9f}, 8292, VadSegmentationConfig(), {}},
      {"short gap split in halves",
       {0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.9f},
       24576,
       withChange([](VadSegmentationConfig& c) {
         c.speechPadding = 0.3;
         c.minSilenceDuration = 0.25;
       }),
       {{0, 12288}, {12288, 24576}}},
      {"zero maximum speech splits every chunk",
       runs({{6, 0.9f}}),
       24576,
       withChange([](VadSegmentationConfig& c) { c.maxSpeechDuration = 0.2; }),
       {{0, 5696}, {6592, 13888}, {14784, 22080}}},
      {"NaN is never speech", {nan, nan, nan, 0.9f, nan, nan, nan, nan, nan, nan}, 40960, VadSegmentationConfig(), {{10688, 40960}}},
      {"unlimited speech never splits",
       runs({{60, 0.9f}}),
       245760,
       withChange([](VadSegmentationConfig& c) { c.maxSpeechDuration = std::numeric_limits<double>::infinity(); }),
       {{0, 245760}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VadManager::detectSpeechSampleRanges(c.probabilities, c.total, 0.85f, c.config), c.expected) << c.name;
  }
}

TEST(VadSegmentation, ForcedSplitWithoutAQualifyingPauseTakesTheLongestOrTheLatest) {
  // Speech with a long weak pause (chunks 5-7) and a later short one (chunk
  // 20), neither quiet enough to qualify; the limit is passed at chunk 53.
  std::vector<float> p = runs({{60, 0.9f}});
  for (int i : {5, 6, 7, 20}) p[static_cast<std::size_t>(i)] = 0.5f;
  VadSegmentationConfig config;
  EXPECT_EQ(VadManager::detectSpeechSampleRanges(p, 245760, 0.85f, config).front(), (Range{0, 20480 + 1600}));
  config.useMaxPossibleSilenceAtMaxSpeech = false;
  EXPECT_EQ(VadManager::detectSpeechSampleRanges(p, 245760, 0.85f, config).front(), (Range{0, 81920 + 1600}));
}

TEST(VadSegmentation, ExplicitNegativeThresholdSetsTheSpeechThreshold) {
  for (float base : {0.3f, 0.85f, 0.99f}) {
    VadManager manager(VadManager::skipModelLoading, VadConfig{base, false, platform::ml::ComputeUnits::cpuOnly});
    VadSegmentationConfig config;
    config.negativeThreshold = 0.4f;
    const VadManager::Thresholds t = manager.thresholds(config);
    EXPECT_EQ(t.speech, 0.4f + 0.15f) << base;
    EXPECT_EQ(t.negative, 0.4f) << base;
    // 0.56 is speech, and the 0.5 chunks in between keep it going.
    const std::vector<VadResult> results(10, VadResult{0.56f, false, 0, VadState::initial()});
    EXPECT_EQ(manager.segmentSpeech(results, 40960, config), (std::vector<VadSegment>{{0.0, 2.56}})) << base;
  }
}

TEST(VadSegmentation, DurationsAssignedAfterConstructionAreCheckedBeforeTheModelRuns) {
  SyntheticSileroVad vad;
  VadManager manager(VadConfig::defaultConfig(), vad.model());
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<const char*, void (*)(VadSegmentationConfig&, double)>> fields = {
      {"minSpeechDuration", [](VadSegmentationConfig& c, double v) { c.minSpeechDuration = v; }},
      {"minSilenceDuration", [](VadSegmentationConfig& c, double v) { c.minSilenceDuration = v; }},
      {"speechPadding", [](VadSegmentationConfig& c, double v) { c.speechPadding = v; }},
      {"minSilenceAtMaxSpeech", [](VadSegmentationConfig& c, double v) { c.minSilenceAtMaxSpeech = v; }},
      {"maxSpeechDuration", [](VadSegmentationConfig& c, double v) { c.maxSpeechDuration = v; }},
  };
  const std::vector<float> samples = constantChunks({0.9f, 0.9f});
  for (const auto& [name, set] : fields) {
    for (double bad : {-0.5, nan, -inf, inf, 1e300}) {
      if (std::string(name) == "maxSpeechDuration" && bad == inf) continue;
      VadSegmentationConfig config;
      set(config, bad);
      EXPECT_THROW(manager.segmentSpeech(samples, config), std::invalid_argument) << name << " " << bad;
      EXPECT_THROW(manager.processStreamingChunk(samples, manager.makeStreamState(), config), std::invalid_argument)
          << name << " " << bad;
      EXPECT_THROW(VadManager::detectSpeechSampleRanges({}, 0, 0.85f, config), std::invalid_argument) << name;
    }
  }
  EXPECT_EQ(vad.program().calls().size(), 0u);
}

TEST(VadSegmentation, AudioIsCutAtTheSegmentTimesTruncated) {
  SyntheticSileroVad vad;
  VadManager manager(VadConfig::defaultConfig(), vad.model());
  std::vector<float> samples = constantChunks({0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f});
  const std::vector<VadSegment> segments = manager.segmentSpeech(samples, VadSegmentationConfig());
  ASSERT_EQ(segments, (std::vector<VadSegment>{{2496.0 / 16000, 13888.0 / 16000}}));
  samples[2495] = 0.25f;  // marks the first sample outside
  samples[2496] = 0.5f;   // and the first inside
  const std::vector<std::vector<float>> pieces = manager.segmentSpeechAudio(samples, VadSegmentationConfig());
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], std::vector<float>(samples.begin() + 2496, samples.begin() + 13888));

  // One open range of 1001 samples ends at 1001 / 16000 s, which turns back
  // into sample 1000.
  VadSegmentationConfig anyLength;
  anyLength.minSpeechDuration = 0;
  const std::vector<float> odd(1001, 0.9f);
  ASSERT_EQ(manager.segmentSpeech(odd, anyLength), (std::vector<VadSegment>{{0.0, 1001.0 / 16000}}));
  const std::vector<std::vector<float>> oddPieces = manager.segmentSpeechAudio(odd, anyLength);
  ASSERT_EQ(oddPieces.size(), 1u);
  EXPECT_EQ(oddPieces[0].size(), 1000u);
}

}  // namespace
}  // namespace kestrelvox
