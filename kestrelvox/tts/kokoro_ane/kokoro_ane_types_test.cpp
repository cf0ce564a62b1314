#include <gtest/gtest.h>

#include <stdexcept>

#include "kestrelvox/tts/kokoro_ane/kokoro_ane_constants.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_types.h"

namespace kestrelvox {
namespace {

TEST(KokoroAneErrorTest, Descriptions) {
  const struct {
    KokoroAneError error;
    const char* text;
  } cases[] = {
      {KokoroAneError::modelNotLoaded("KokoroAlbert.mlmodelc"),
       "KokoroAne model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first."},
      {KokoroAneError::downloadFailed("boom"), "KokoroAne download failed: boom"},
      {KokoroAneError::vocabMissing("/tmp/x/vocab.json"), "KokoroAne vocab.json not found at /tmp/x/vocab.json."},
      {KokoroAneError::vocabParseFailed("/tmp/x/vocab.json", "expected top-level JSON object"),
       "KokoroAne vocab.json at /tmp/x/vocab.json is malformed: expected top-level JSON object"},
      {KokoroAneError::voicePackMissing("/v/af.bin"), "KokoroAne voice pack not found at /v/af.bin."},
      {KokoroAneError::voiceNotFound("xx", KokoroAneVariant::mandarin, {"zf_001", "zm_009"}),
       "KokoroAne voice 'xx' is not available for the mandarin variant. Available: zf_001, zm_009"},
      {KokoroAneError::invalidVoicePack("expected 130560 fp32 elements, got 3"),
       "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 3"},
      {KokoroAneError::phonemeSequenceTooLong(600), "KokoroAne phoneme sequence has 600 characters (max 510)."},
      {KokoroAneError::inputProcessingFailed("(empty input)"), "KokoroAne input processing failed: (empty input)"},
      {KokoroAneError::acousticFramesExceedCap(2006, 2000),
       "KokoroAne PostAlbert produced T_a=2006 frames > MAX_FRAMES=2000. Chunk the input."},
      {KokoroAneError::predictionFailed("vocoder", std::make_exception_ptr(std::runtime_error("bad input"))),
       "KokoroAne stage 'vocoder' failed: bad input"},
      {KokoroAneError::unexpectedOutputShape("tail", "MLMultiArray for 'audio'", "nil"),
       "KokoroAne stage 'tail' returned unexpected shape (expected MLMultiArray for 'audio', got nil)."},
      {KokoroAneError::nonFiniteModelOutput("postAlbert", "duration"),
       "KokoroAne stage 'postAlbert' returned non-finite values in 'duration'. The CoreML runtime mis-executed "
       "the model on this OS (seen on iOS 27 betas)."},
      {KokoroAneError::audioConversionFailed("no samples"), "KokoroAne audio conversion failed: no samples"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(c.error.what()), c.text);
}

TEST(KokoroAneErrorTest, PredictionFailedKeepsTheUnderlyingError) {
  const KokoroAneError error =
      KokoroAneError::predictionFailed("albert", std::make_exception_ptr(std::out_of_range("index 9")));
  EXPECT_EQ(error.kind(), KokoroAneError::Kind::predictionFailed);
  EXPECT_THROW(std::rethrow_exception(error.underlying()), std::out_of_range);
}

TEST(KokoroAneVariantTest, RawValuesAndProperties) {
  EXPECT_EQ(kokoroAneVariantFromString("english"), KokoroAneVariant::english);
  EXPECT_EQ(kokoroAneVariantFromString("japanese"), KokoroAneVariant::japanese);
  EXPECT_EQ(kokoroAneVariantFromString("English"), std::nullopt);
  EXPECT_EQ(kokoroAneVariantFromString(""), std::nullopt);

  EXPECT_EQ(repo(KokoroAneVariant::english).rawValue(), "Kestrelworks/kokoro-82m-coreml/ANE");
  EXPECT_EQ(repo(KokoroAneVariant::mandarin).rawValue(), "Kestrelworks/kokoro-82m-coreml/ANE-zh");
  EXPECT_EQ(repo(KokoroAneVariant::japanese).rawValue(), "Kestrelworks/kokoro-82m-coreml/ANE-ja");
  EXPECT_EQ(defaultVoice(KokoroAneVariant::mandarin), "zf_001");
  EXPECT_EQ(knownVoices(KokoroAneVariant::english).size(), 54u);
  EXPECT_EQ(knownVoices(KokoroAneVariant::mandarin).size(), 103u);
  EXPECT_EQ(knownVoices(KokoroAneVariant::mandarin)[3], "zf_001");
  EXPECT_EQ(knownVoices(KokoroAneVariant::japanese).back(), "jm_kumo");
  EXPECT_FALSE(useVoicesSubdir(KokoroAneVariant::english));
  EXPECT_TRUE(useVoicesSubdir(KokoroAneVariant::japanese));
}

TEST(KokoroAneStageTest, RunningOrderAndBundles) {
  std::vector<std::string> order;
  for (KokoroAneStage stage : allKokoroAneStages) order.push_back(std::string(toString(stage)));
  EXPECT_EQ(order, (std::vector<std::string>{"albert", "postAlbert", "alignment", "prosody", "noise", "vocoder",
                                             "tail"}));
  EXPECT_EQ(bundleName(KokoroAneStage::noise), "KokoroNoise_v2.mlmodelc");
  EXPECT_EQ(bundleName(KokoroAneStage::tail), "KokoroTail_v2.mlmodelc");
  EXPECT_EQ(bundleName(KokoroAneStage::postAlbert), "KokoroPostAlbert.mlmodelc");
  EXPECT_EQ(kokoroAneStageFromString("postAlbert"), KokoroAneStage::postAlbert);
  EXPECT_EQ(kokoroAneStageFromString("PostAlbert"), std::nullopt);
}

TEST(KokoroAneStageTimingsTest, TotalAndEquality) {
  KokoroAneStageTimings timings;
  EXPECT_EQ(timings.totalMs(), 0.0);
  timings.vocoder = 12.5;
  timings[KokoroAneStage::tail] = 0.5;
  EXPECT_EQ(timings.totalMs(), 13.0);
  KokoroAneStageTimings other;
  other.vocoder = 12.5;
  EXPECT_NE(timings, other);
  other.tail = 0.5;
  EXPECT_EQ(timings, other);
}

TEST(KokoroAneSynthesisResultTest, DurationSeconds) {
  KokoroAneSynthesisResult result;
  EXPECT_EQ(result.durationSeconds(), 0.0);
  result.samples.assign(48000, 0.0f);
  result.sampleRate = KokoroAneConstants::sampleRate;
  EXPECT_EQ(result.durationSeconds(), 2.0);
}

}  // namespace
}  // namespace kestrelvox
