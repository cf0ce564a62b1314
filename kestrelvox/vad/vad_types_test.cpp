#include "kestrelvox/vad/vad_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace kestrelvox {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(VadSegmentationConfig, EffectiveNegativeThreshold) {
  struct Case {
    std::optional<float> negativeThreshold;
    float base;
    float expected;
  };
  for (const Case& c : {Case{std::nullopt, 0.85f, 0.70000005f}, Case{std::nullopt, 0.1f, 0.01f},
                        Case{std::nullopt, 0.16f, 0.01f}, Case{0.4f, 0.85f, 0.4f}, Case{0.4f, 0.1f, 0.4f}}) {
    VadSegmentationConfig config;
    config.negativeThreshold = c.negativeThreshold;
    EXPECT_EQ(config.effectiveNegativeThreshold(c.base), c.expected) << "base " << c.base;
  }
}

TEST(VadSegmentationConfig, RefusesViolatedPreconditionsNamingTheField) {
  using Make = std::function<VadSegmentationConfig()>;
  struct Case {
    const char* field;
    Make make;
  };
  const Case refused[] = {
      {"silenceThresholdForSplit", [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, -0.01f); }},
      {"silenceThresholdForSplit", [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 1.01f); }},
      {"silenceThresholdForSplit",
       [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, std::numeric_limits<float>::quiet_NaN()); }},
      {"minSpeechDuration", [] { return VadSegmentationConfig(-0.01); }},
      {"minSpeechDuration", [] { return VadSegmentationConfig(kNaN); }},
      {"minSilenceDuration", [] { return VadSegmentationConfig(0.15, -1); }},
      {"maxSpeechDuration", [] { return VadSegmentationConfig(0.15, 0.75, 0); }},
      {"maxSpeechDuration", [] { return VadSegmentationConfig(0.15, 0.75, kNaN); }},
      {"speechPadding", [] { return VadSegmentationConfig(0.15, 0.75, 14, -0.1); }},
      {"negativeThresholdOffset",
       [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, -0.15f); }},
      {"minSilenceAtMaxSpeech",
       [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, 0.15f, -0.001); }},
      {"negativeThreshold", [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, -0.1f); }},
      {"negativeThreshold", [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, 1.5f); }},
  };
  for (const Case& c : refused) {
    try {
      c.make();
      ADD_FAILURE() << c.field << ": accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
    }
  }

  // The boundaries are accepted.
  const Make accepted[] = {
      [] { return VadSegmentationConfig(0, 0, kInfinity, 0, 0.0f, 0.0f, 0.0f, 0); },
      [] { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 1.0f, 1.0f); },
      [] { return VadSegmentationConfig(); },
  };
  for (const Make& make : accepted) EXPECT_NO_THROW(make());
}

TEST(VadSegment, SampleConversionsTruncateEachEndFirst) {
  struct Case {
    double start;
    double end;
    std::int64_t startSample;
    std::int64_t endSample;
    std::int64_t count;
  };
  for (const Case& c : {Case{1.25, 2.5, 20000, 40000, 20000}, Case{0.00009, 1.0, 1, 16000, 15999},
                        Case{0.99999, 2.00001, 15999, 32000, 16001}}) {
    const VadSegment segment{c.start, c.end};
    EXPECT_EQ(segment.startSample(16000), c.startSample) << c.start;
    EXPECT_EQ(segment.endSample(16000), c.endSample) << c.end;
    EXPECT_EQ(segment.sampleCount(16000), c.count) << c.start << " - " << c.end;
  }
}

TEST(VadSegment, SampleConversionsNeverWrap) {
  // The default segmentation durations give the documented counts.
  const VadSegmentationConfig& d = VadSegmentationConfig::defaultConfig();
  EXPECT_EQ(secondsToSamples(d.minSpeechDuration, 16000), 2400);
  EXPECT_EQ(secondsToSamples(d.minSilenceDuration, 16000), 12000);
  EXPECT_EQ(secondsToSamples(d.maxSpeechDuration, 16000), 224000);
  EXPECT_EQ(secondsToSamples(d.speechPadding, 16000), 1600);
  EXPECT_EQ(secondsToSamples(d.minSilenceAtMaxSpeech, 16000), 1568);
  EXPECT_EQ(secondsToSamples(-1.5, 16000), -24000);

  // 2^63 does not fit; the largest double below it and -2^63 do.
  EXPECT_THROW(secondsToSamples(0x1p63, 1), std::out_of_range);
  EXPECT_EQ(secondsToSamples(std::nextafter(0x1p63, 0.0), 1), std::int64_t{0x7FFFFFFFFFFFFC00});
  EXPECT_EQ(secondsToSamples(-0x1p63, 1), std::numeric_limits<std::int64_t>::min());
  for (const double seconds : {kInfinity, -kInfinity, kNaN, 1e300, -1e300}) {
    EXPECT_THROW((VadSegment{seconds, 1.0}.startSample(16000)), std::out_of_range) << seconds;
    EXPECT_THROW((VadSegment{0.0, seconds}.sampleCount(16000)), std::out_of_range) << seconds;
  }
  // Both ends fit but their difference does not.
  EXPECT_THROW((VadSegment{-0x1p62, 0x1p61}.sampleCount(2)), std::out_of_range);
}

TEST(VadTypes, InitialStates) {
  const VadState state = VadState::initial();
  EXPECT_EQ(state.hiddenState, std::vector<float>(128, 0.0f));
  EXPECT_EQ(state.cellState, std::vector<float>(128, 0.0f));
  EXPECT_EQ(state.context, std::vector<float>(64, 0.0f));
  const VadStreamState stream = VadStreamState::initial();
  EXPECT_EQ(stream.modelState, state);
  EXPECT_FALSE(stream.triggered);
  EXPECT_FALSE(stream.tempEndSample.has_value());
  EXPECT_EQ(stream.processedSamples, 0);
}

TEST(VadError, Descriptions) {
  EXPECT_STREQ(VadError::modelProcessingFailed("No VAD output").what(), "Model processing failed: No VAD output");
  EXPECT_STREQ(VadError::notInitialized().what(), "VAD system not initialized");
  EXPECT_STREQ(VadError::modelLoadingFailed().what(), "Failed to load VAD model");
  EXPECT_EQ(VadError::modelProcessingFailed("x").kind(), VadError::Kind::modelProcessingFailed);
  EXPECT_EQ(VadError::modelProcessingFailed("x").message(), "x");
}

}  // namespace
}  // namespace kestrelvox
