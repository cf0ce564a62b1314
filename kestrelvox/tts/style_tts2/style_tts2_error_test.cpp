#include <gtest/gtest.h>

#include <string>

#include "kestrelvox/tts/style_tts2/style_tts2_constants.h"
#include "kestrelvox/tts/style_tts2/style_tts2_error.h"

namespace kestrelvox {
namespace {

TEST(StyleTTS2ErrorTest, Descriptions) {
  using Kind = StyleTTS2Error::Kind;
  const struct {
    StyleTTS2Error error;
    Kind kind;
    std::string text;
  } cases[] = {
      {StyleTTS2Error::modelFileNotFound("bert_fp16.mlmodelc"), Kind::modelFileNotFound,
       "StyleTTS2 model file not found: bert_fp16.mlmodelc"},
      {StyleTTS2Error::corruptedModel("decoder_pre_fp16.mlmodelc", "bad weights"), Kind::corruptedModel,
       "StyleTTS2 model appears corrupted: decoder_pre_fp16.mlmodelc (bad weights)"},
      {StyleTTS2Error::downloadFailed("offline"), Kind::downloadFailed, "StyleTTS2 download failed: offline"},
      {StyleTTS2Error::unsupportedReferenceAudio("no such file"), Kind::unsupportedReferenceAudio,
       "StyleTTS2 reference audio could not be loaded: no such file"},
      {StyleTTS2Error::textTooLong(300, 256), Kind::textTooLong,
       "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
      {StyleTTS2Error::noBucketAvailable(300), Kind::noBucketAvailable,
       "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256)."},
      {StyleTTS2Error::phonemizationFailed("nothing"), Kind::phonemizationFailed,
       "StyleTTS2 phonemization failed: nothing"},
      {StyleTTS2Error::inferenceFailed("bert", "boom"), Kind::inferenceFailed, "StyleTTS2 bert inference failed: boom"},
      {StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", "[1, 12]"), Kind::invalidTensorShape,
       "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [1, 12]"},
      {StyleTTS2Error::notInitialized(), Kind::notInitialized,
       "StyleTTS2 manager has not been initialized. Call initialize() first."},
      {StyleTTS2Error::modelFileNotFound(""), Kind::modelFileNotFound, "StyleTTS2 model file not found: "},
      {StyleTTS2Error::corruptedModel("", ""), Kind::corruptedModel, "StyleTTS2 model appears corrupted:  ()"},
      {StyleTTS2Error::inferenceFailed("", ""), Kind::inferenceFailed, "StyleTTS2  inference failed: "},
      {StyleTTS2Error::noBucketAvailable(-1), Kind::noBucketAvailable,
       "No StyleTTS2 token-axis bucket fits -1 tokens (max bucket = 256)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(std::string(c.error.what()), c.text);
  }
}

TEST(StyleTTS2ConstantsTest, Buckets) {
  for (int read = 0; read < 2; ++read) {
    EXPECT_EQ(StyleTTS2Constants::maxPhonemeChunkChars, 255);
    EXPECT_EQ(StyleTTS2Constants::bucketTokenSizes, (std::array<int, 3>{64, 128, 256}));
  }
}

}  // namespace
}  // namespace kestrelvox
