#include <gtest/gtest.h>

#include <string>

#include "kestrelvox/tts/lux_tts/lux_tts_constants.h"
#include "kestrelvox/tts/lux_tts/lux_tts_error.h"

namespace kestrelvox {
namespace {

TEST(LuxTtsConstantsTest, VocoderBucketsAndDerivedSizes) {
  EXPECT_EQ(LuxTtsConstants::vocoderBuckets, (std::array<int, 2>{282, 555}));
  EXPECT_EQ(LuxTtsConstants::hop48k * LuxTtsConstants::vocoderBuckets[0], 144384);
  EXPECT_EQ(LuxTtsConstants::maxPromptSeconds * LuxTtsConstants::melSampleRate, 120000.0);
}

TEST(LuxTtsErrorTest, Descriptions) {
  using Kind = LuxTtsError::Kind;
  const struct {
    LuxTtsError error;
    Kind kind;
    std::string text;
  } table[] = {
      {LuxTtsError::downloadFailed("offline"), Kind::downloadFailed, "LuxTTS model download failed: offline"},
      {LuxTtsError::modelFileNotFound("gpu/FmDecoder.mlmodelc"), Kind::modelFileNotFound,
       "LuxTTS model file not found: gpu/FmDecoder.mlmodelc"},
      {LuxTtsError::corruptedModel("vocoder/Vocoder282.mlmodelc", "bad weights"), Kind::corruptedModel,
       "LuxTTS model vocoder/Vocoder282.mlmodelc failed to load: bad weights"},
      {LuxTtsError::tokenizerFailed("duplicate token: a"), Kind::tokenizerFailed,
       "LuxTTS tokenizer failure: duplicate token: a"},
      {LuxTtsError::invalidPromptAudio("no samples"), Kind::invalidPromptAudio,
       "LuxTTS prompt audio invalid: no samples"},
      {LuxTtsError::inputTooLong("features length 1407 > 1024 frames"), Kind::inputTooLong,
       "LuxTTS input exceeds the fixed CoreML shape bucket: features length 1407 > 1024 frames"},
      {LuxTtsError::degenerateDuration(100, 150), Kind::degenerateDuration,
       "LuxTTS duration estimate is degenerate: features length 100 < token count 150 yields < 1 frame per token, "
       "which would collapse every frame onto the pad slot (prompt too short or too many tokens)"},
      {LuxTtsError::inferenceFailed("FmDecoder step 2", "no v output"), Kind::inferenceFailed,
       "LuxTTS inference failed at FmDecoder step 2: no v output"},
      {LuxTtsError::notInitialized(), Kind::notInitialized, "LuxTTS is not initialized. Call initialize() first."},
      {LuxTtsError::downloadFailed(""), Kind::downloadFailed, "LuxTTS model download failed: "},
  };
  for (const auto& row : table) {
    EXPECT_EQ(row.error.kind(), row.kind);
    EXPECT_EQ(std::string(row.error.what()), row.text);
  }
  const LuxTtsError degenerate = LuxTtsError::degenerateDuration(54, 150);
  EXPECT_EQ(degenerate.featuresLength(), 54);
  EXPECT_EQ(degenerate.tokensCount(), 150);
  const LuxTtsError inference = LuxTtsError::inferenceFailed("Vocoder282", "no audio output");
  EXPECT_EQ(inference.text(), "Vocoder282");
  EXPECT_EQ(inference.underlying(), "no audio output");
}

}  // namespace
}  // namespace kestrelvox
