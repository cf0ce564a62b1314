#include "kestrelvox/diarizer/offline/offline_diarizer_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "kestrelvox/diarizer/offline/offline_diarization_types.h"

namespace kestrelvox {
namespace {

using Kind = OfflineDiarizationError::Kind;

struct ValidationCase {
  const char* name;
  std::function<void(OfflineDiarizerConfig&)> change;
  std::optional<Kind> kind;  // none: passes
  std::string message;
};

TEST(OfflineDiarizerConfigTest, ValidateReportsTheFirstBrokenRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<ValidationCase> cases = {
      {"defaults", [](auto&) {}, std::nullopt, ""},
      {"threshold 2 passes", [](auto& c) { c.clustering.threshold = 2.0; }, std::nullopt, ""},
      {"threshold 0", [](auto& c) { c.clustering.threshold = 0.0; }, Kind::invalidConfiguration,
       "clustering.threshold must be within (0, 2], got 0.0"},
      {"threshold above 2", [](auto& c) { c.clustering.threshold = 2.0000001; }, Kind::invalidConfiguration,
       "clustering.threshold must be within (0, 2], got 2.0000001"},
      {"threshold NaN", [nan](auto& c) { c.clustering.threshold = nan; }, Kind::invalidConfiguration,
       "clustering.threshold must be within (0, 2], got nan"},
      {"Fb zero", [](auto& c) { c.clustering.warmStartFb = 0; }, Kind::invalidConfiguration,
       "clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=0.0)"},
      {"window zero", [](auto& c) { c.segmentation.windowDurationSeconds = 0; }, Kind::invalidConfiguration,
       "segmentation.windowDurationSeconds must be positive, got 0.0"},
      {"sample rate zero", [](auto& c) { c.segmentation.sampleRate = 0; }, Kind::invalidConfiguration,
       "sampleRate must be positive"},
      {"step ratio 1 passes", [](auto& c) { c.segmentation.stepRatio = 1.0; }, std::nullopt, ""},
      {"step ratio 0", [](auto& c) { c.segmentation.stepRatio = 0.0; }, Kind::invalidConfiguration,
       "segmentation.stepRatio must be within (0, 1], got 0.0"},
      {"batch 0", [](auto& c) { c.embedding.batchSize = 0; }, Kind::invalidBatchSize, "embeddingBatchSize must be > 0"},
      {"batch 33", [](auto& c) { c.embedding.batchSize = 33; }, Kind::invalidBatchSize,
       "embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
      {"batch 32 passes", [](auto& c) { c.embedding.batchSize = 32; }, std::nullopt, ""},
      {"threshold before batch", [](auto& c) { c.clustering.threshold = 3.0; c.embedding.batchSize = 0; },
       Kind::invalidConfiguration, "clustering.threshold must be within (0, 2], got 3.0"},
      {"iterations 0", [](auto& c) { c.vbx.maxIterations = 0; }, Kind::invalidConfiguration,
       "maxVBxIterations must be > 0, got 0"},
      {"tolerance 0", [](auto& c) { c.vbx.convergenceTolerance = 0; }, Kind::invalidConfiguration,
       "convergenceTolerance must be positive"},
      {"negative min segment", [](auto& c) { c.embedding.minSegmentDurationSeconds = -0.1; },
       Kind::invalidConfiguration, "embedding.minSegmentDuration must be >= 0"},
      {"negative gap", [](auto& c) { c.postProcessing.minGapDurationSeconds = -1; }, Kind::invalidConfiguration,
       "minGapDuration must be >= 0"},
      {"negative zero-vote", [](auto& c) { c.zeroVoteReembed.minDurationSeconds = -0.5; }, Kind::invalidConfiguration,
       "zeroVoteReembed.minDurationSeconds must be >= 0, got -0.5"},
      {"negative min on", [](auto& c) { c.segmentation.minDurationOn = -1; }, Kind::invalidConfiguration,
       "segmentation.minDurationOn must be >= 0"},
      {"negative min off", [](auto& c) { c.segmentation.minDurationOff = -1; }, Kind::invalidConfiguration,
       "segmentation.minDurationOff must be >= 0"},
      {"zero durations pass",
       [](auto& c) {
         c.embedding.minSegmentDurationSeconds = 0;
         c.postProcessing.minGapDurationSeconds = 0;
         c.zeroVoteReembed.minDurationSeconds = 0;
         c.segmentation.minDurationOn = 0;
         c.segmentation.minDurationOff = 0;
       },
       std::nullopt, ""},
      {"offset equal to onset", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.5f; }, std::nullopt, ""},
      {"offset above onset", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.6f; }, Kind::invalidConfiguration,
       "speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
      {"onset checked first",
       [](auto& c) {
         c.segmentation.speechOnsetThreshold = 1.5f;
         c.segmentation.speechOffsetThreshold = 2.0f;
       },
       Kind::invalidConfiguration, "speechOnsetThreshold must be within [0, 1], got 1.5"},
      {"window beyond 64 bits", [](auto& c) { c.segmentation.windowDurationSeconds = 1e300; },
       Kind::invalidConfiguration, "segmentation window of 1.6e+304 samples is out of range"},
      {"infinite window", [](auto& c) { c.segmentation.windowDurationSeconds = INFINITY; },
       Kind::invalidConfiguration, "segmentation window of inf samples is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfflineDiarizerConfig config = OfflineDiarizerConfig::defaults();
    c.change(config);
    if (!c.kind) {
      EXPECT_NO_THROW(config.validate());
      continue;
    }
    try {
      config.validate();
      ADD_FAILURE() << "validate() passed";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.kind(), *c.kind);
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST(OfflineDiarizerConfigTest, DerivedSampleCounts) {
  OfflineDiarizerConfig config = OfflineDiarizerConfig::defaults();
  EXPECT_EQ(config.samplesPerWindow(), 160000);
  EXPECT_EQ(config.samplesPerStep(), 32000);
  config.setSegmentationStepRatio(1e-9);
  EXPECT_EQ(config.samplesPerStep(), 1);
  config.setSegmentationStepRatio(0.5);
  config.setWindowDuration(5.0);
  config.setSampleRate(8000);
  EXPECT_EQ(config.samplesPerWindow(), 40000);
  EXPECT_EQ(config.samplesPerStep(), 20000);
  // Out-of-range products saturate instead of converting.
  config.setWindowDuration(1e300);
  EXPECT_EQ(config.samplesPerWindow(), std::numeric_limits<std::int64_t>::max());
  config.setWindowDuration(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(config.samplesPerWindow(), 0);
  EXPECT_EQ(config.samplesPerStep(), 1);
}

TEST(OfflineDiarizerConfigTest, WithSpeakersReplacesTheCountsOnly) {
  OfflineDiarizerConfig config = OfflineDiarizerConfig::defaults().withSpeakers(2, 5);
  config.clustering.constrainedAssignment = false;
  const OfflineDiarizerConfig exact = config.withSpeakers(3);
  EXPECT_EQ(exact.clustering.numSpeakers, 3);
  EXPECT_FALSE(exact.clustering.minSpeakers);
  EXPECT_FALSE(exact.clustering.maxSpeakers);
  EXPECT_FALSE(exact.clustering.constrainedAssignment);
  const OfflineDiarizerConfig bounded = exact.withSpeakers(2, std::nullopt);
  EXPECT_FALSE(bounded.clustering.numSpeakers);
  EXPECT_EQ(bounded.clustering.minSpeakers, 2);
  EXPECT_FALSE(bounded.clustering.maxSpeakers);
}

TEST(OfflineDiarizerConfigTest, FlatFormFillsTheNestedFields) {
  const auto config = OfflineDiarizerConfig::flat(0.5, 0.1, 0.9, 8.0, 8000, 0.25, 16, false,
                                                  EmbeddingSkipStrategy::maskSimilarity(0.9f), 2.0, 0.3, false, 0.6f,
                                                  0.4f, 0.1, 0.2, 7, 1e-3, std::string("out.json"));
  EXPECT_EQ(config.clustering.threshold, 0.5);
  EXPECT_EQ(config.Fb(), 0.9);
  EXPECT_EQ(config.segmentation.sampleRate, 8000);
  EXPECT_EQ(config.embedding.skipStrategy.threshold(), 0.9f);
  EXPECT_EQ(config.segmentation.minDurationOff, 0.2);
  EXPECT_EQ(config.vbx.maxIterations, 7);
  EXPECT_EQ(config.exportSettings.embeddingsPath, "out.json");
  EXPECT_TRUE(config.clustering.constrainedAssignment);
  EXPECT_FALSE(config.zeroVoteReembed.enabled);
  EXPECT_EQ(config.zeroVoteReembed.minDurationSeconds, 0.4);
  EXPECT_NO_THROW(config.validate());
}

}  // namespace
}  // namespace kestrelvox
