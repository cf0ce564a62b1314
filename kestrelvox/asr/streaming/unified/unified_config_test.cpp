#include "kestrelvox/asr/streaming/unified/unified_config.h"

#include <gtest/gtest.h>

#include "kestrelvox/asr/streaming/unified/unified_mel_extractor.h"
#include "kestrelvox/asr/streaming/unified/unified_streaming_windower.h"
#include "kestrelvox/download/unified_encoder_precision.h"

namespace kestrelvox {
namespace {

UnifiedConfig streamingConfig(std::int64_t chunk, std::int64_t right) {
  return {70, chunk, right, 16000, 1280, 128, 2, 640, 1024, 10};
}

TEST(UnifiedConfig, TheCatalogueGeometries) {
  struct Case {
    std::int64_t chunk, right;
    const char* suffix;
    std::int64_t window, chunkSamples, firstWindow, latency, melFrames;
  };
  for (const Case& c :
       {Case{13, 13, "70_13_13", 122880, 16640, 33280, 2080, 769}, Case{7, 7, "70_7_7", 107520, 8960, 17920, 1120, 673},
        Case{2, 2, "70_2_2", 94720, 2560, 5120, 320, 593}, Case{7, 1, "70_7_1", 99840, 8960, 10240, 640, 625}}) {
    const UnifiedConfig config = streamingConfig(c.chunk, c.right);
    EXPECT_EQ(config.contextSuffix(), c.suffix);
    EXPECT_EQ(config.windowSamples(), c.window) << c.suffix;
    EXPECT_EQ(config.chunkSamples(), c.chunkSamples) << c.suffix;
    EXPECT_EQ(config.chunkSamples() + config.rightSamples(), c.firstWindow) << c.suffix;
    EXPECT_EQ(config.latencyMs(), c.latency) << c.suffix;
    EXPECT_EQ(UnifiedMelExtractor::make(config.melFeatures, config.windowSamples()).totalFrames, c.melFrames)
        << c.suffix;
    // The first window the windower plans is chunk + look-ahead long.
    UnifiedStreamingWindower windower(config);
    const auto first = windower.nextWindow(c.firstWindow, false);
    ASSERT_TRUE(first.has_value()) << c.suffix;
    EXPECT_EQ(first->endSample, c.firstWindow) << c.suffix;
  }
}

TEST(UnifiedConfig, LatencyTruncatesToWholeMilliseconds) {
  const UnifiedConfig config{70, 1, 0, 16000, 1000, 128, 2, 640, 1024, 10};
  EXPECT_EQ(config.latencyMs(), 62);  // 62.5
}

TEST(UnifiedEncoderPrecision, RawValuesMatchExactly) {
  EXPECT_EQ(unifiedEncoderPrecisionFromString("int8"), UnifiedEncoderPrecision::int8);
  EXPECT_EQ(unifiedEncoderPrecisionFromString("fp16"), UnifiedEncoderPrecision::fp16);
  EXPECT_EQ(unifiedEncoderPrecisionFromString("FP16"), std::nullopt);
  EXPECT_EQ(unifiedEncoderPrecisionFromString("int8 "), std::nullopt);
}

}  // namespace
}  // namespace kestrelvox
