#include "kestrelvox/asr/parakeet/sliding_window/sliding_window_asr_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "test_support/base/comma_locale.h"

namespace kestrelvox {
namespace {

using Config = SlidingWindowAsrConfig;

std::string invalidMessage(const Config& config, bool streaming = false) {
  try {
    streaming ? config.validateForStreaming() : config.validate();
  } catch (const SlidingWindowAsrError& error) {
    EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
    EXPECT_EQ(std::string(error.what()), "Invalid configuration: " + error.payload());
    return error.payload();
  }
  return "";
}

TEST(SlidingWindowAsrConfig, PresetsFillTheModelWindowExactly) {
  for (const Config& preset : {Config::defaultConfig(), Config::streaming()}) {
    EXPECT_EQ(preset.windowSamples(), 240000);
    EXPECT_NO_THROW(preset.validateForStreaming());
  }
  EXPECT_DOUBLE_EQ(Config::defaultConfig().confirmationThreshold, 0.85);
  EXPECT_DOUBLE_EQ(Config::streaming().hypothesisChunkSeconds, 1.0);
}

TEST(SlidingWindowAsrConfig, OversizeWindowIsRefusedWithShortestFormNumbers) {
  const std::string expected =
      "leftContextSeconds + chunkSeconds + rightContextSeconds = 16.0s (256000 samples) exceeds the model's "
      "maximum input of 15.0s (240000 samples at 16 kHz)";
  EXPECT_EQ(invalidMessage(Config::custom(12.0, 0.9)), expected);
  test_support::CommaNumericLocale comma;
  ASSERT_FALSE(comma.name().empty());
  EXPECT_EQ(invalidMessage(Config::custom(12.0, 0.9)), expected);
}

TEST(SlidingWindowAsrConfig, ShortConstructorsAndTruncatedProducts) {
  EXPECT_DOUBLE_EQ(Config::custom(1.5, 0.7).hypothesisChunkSeconds, 0.75);
  EXPECT_DOUBLE_EQ(Config::custom(4.0, 0.7).hypothesisChunkSeconds, 1.0);
  EXPECT_DOUBLE_EQ(Config::custom(std::nan(""), 0.7).hypothesisChunkSeconds, 1.0);
  EXPECT_EQ(Config::custom(4.0, 0.7), Config(0.7, 4.0));

  // 11.00004 s is 176000.64 samples: truncated before the sum.
  const Config edge(11.00004, 1.0, 2.0, 2.0, 10.0, 0.8, std::nullopt, std::nullopt);
  EXPECT_EQ(edge.windowSamples(), 240000);
  EXPECT_NO_THROW(edge.validate());
}

TEST(SlidingWindowAsrConfig, StreamingRefusesDurationsTheWindowingCannotUse) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Config cases[] = {
      Config(-1.0, 1.0, 2.0, 2.0, 10.0, 0.8, std::nullopt, std::nullopt),
      Config(5.0, 1.0, nan, 2.0, 10.0, 0.8, std::nullopt, std::nullopt),
      Config(5.0, 1.0, 2.0, inf, 10.0, 0.8, std::nullopt, std::nullopt),
      Config(5.0, 1.0, 2.0, 2.0, -inf, 0.8, std::nullopt, std::nullopt),
      Config(0.00001, 1.0, 2.0, 2.0, 10.0, 0.8, std::nullopt, std::nullopt),
  };
  for (const Config& config : cases) {
    EXPECT_FALSE(invalidMessage(config, true).empty()) << config.chunkSeconds;
  }
}

TEST(SlidingWindowAsrConfig, AsrConfigAndApplying) {
  const ASRConfig plain = Config::defaultConfig().asrConfig();
  EXPECT_EQ(plain.tdtConfig, TdtConfig::defaultConfig());
  EXPECT_EQ(plain.sampleRate, 16000);
  EXPECT_EQ(plain.streamingThreshold, 480000);
  EXPECT_TRUE(plain.seamGapRepair);
  EXPECT_FALSE(plain.dualDecodeArbitration);
  EXPECT_FALSE(plain.melChunkContextOverride.has_value());

  TdtConfig tdt;
  tdt.maxSymbolsPerStep = 3;
  const Config applied = Config::defaultConfig().applying(tdt);
  EXPECT_EQ(applied.asrConfig().tdtConfig, tdt);
  EXPECT_EQ(applied.chunkSeconds, 11.0);

  const Config withLanguage = applied.applying(std::optional<Language>(Language::english));
  EXPECT_EQ(withLanguage.language, Language::english);
  EXPECT_EQ(withLanguage.tdtConfig, tdt);
  EXPECT_FALSE(withLanguage.applying(std::optional<Language>()).language.has_value());
}

TEST(SlidingWindowAsrError, Descriptions) {
  EXPECT_STREQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system).what(),
               "A stream already exists for source: system");
  EXPECT_STREQ(SlidingWindowAsrError::modelProcessingFailed("boom").what(), "Model processing failed: boom");
  EXPECT_STREQ(SlidingWindowAsrError::audioBufferProcessingFailed("x").what(), "Audio buffer processing failed: x");
  EXPECT_STREQ(SlidingWindowAsrError::modelsNotLoaded().what(), "ASR models have not been loaded");
  EXPECT_STREQ(SlidingWindowAsrError::bufferOverflow().what(), "Audio buffer overflow occurred");
}

TEST(SlidingWindowTranscriptionUpdate, TokensAreThePiecesOfTheTimings) {
  SlidingWindowTranscriptionUpdate update;
  EXPECT_TRUE(update.tokens().empty());
  update.tokenTimings = {TokenTiming{"\xE2\x96\x81hi", 5, 0.0, 0.1, 1.0f}, TokenTiming{"s", 6, 0.1, 0.2, 1.0f}};
  EXPECT_EQ(update.tokens(), (std::vector<std::string>{"\xE2\x96\x81hi", "s"}));
}

}  // namespace
}  // namespace kestrelvox
