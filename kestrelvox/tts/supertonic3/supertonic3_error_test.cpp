#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kestrelvox/tts/supertonic3/supertonic3_constants.h"
#include "kestrelvox/tts/supertonic3/supertonic3_error.h"

namespace kestrelvox {
namespace {

const std::string allCodes =
    "en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, "
    "sv, tr, uk, vi, na";

TEST(Supertonic3ConstantsTest, Languages) {
  const auto& languages = Supertonic3Constants::availableLanguages;
  EXPECT_EQ(languages.size(), 32u);
  EXPECT_EQ(languages.front(), "en");
  EXPECT_EQ(languages.back(), "na");
  EXPECT_TRUE(Supertonic3Constants::isAvailableLanguage("vi"));
  EXPECT_FALSE(Supertonic3Constants::isAvailableLanguage("EN"));
  EXPECT_FALSE(Supertonic3Constants::isAvailableLanguage(""));
  EXPECT_TRUE(Supertonic3Constants::isCJKLanguage("ko"));
  EXPECT_TRUE(Supertonic3Constants::isCJKLanguage("ja"));
  EXPECT_FALSE(Supertonic3Constants::isCJKLanguage("zh"));
}

TEST(Supertonic3ErrorTest, Descriptions) {
  using Kind = Supertonic3Error::Kind;
  const struct {
    Supertonic3Error error;
    Kind kind;
    std::string text;
  } cases[] = {
      {Supertonic3Error::modelFileNotFound("Vocoder.mlmodelc"), Kind::modelFileNotFound,
       "Supertonic3 model file not found: Vocoder.mlmodelc"},
      {Supertonic3Error::corruptedModel("TextEncoder.mlmodelc", "bad weights"), Kind::corruptedModel,
       "Supertonic3 model appears corrupted: TextEncoder.mlmodelc (bad weights)"},
      {Supertonic3Error::downloadFailed("offline"), Kind::downloadFailed, "Supertonic3 download failed: offline"},
      {Supertonic3Error::unsupportedLanguage("xx"), Kind::unsupportedLanguage,
       "Supertonic3 unsupported language 'xx'. Available: " + allCodes},
      {Supertonic3Error::voiceStyleLoadFailed("/v/M1.json", "decode: bad"), Kind::voiceStyleLoadFailed,
       "Supertonic3 voice style load failed at /v/M1.json: decode: bad"},
      {Supertonic3Error::voiceStyleShapeMismatch("style_ttl", {1, 50, 256}, {50, 256}), Kind::voiceStyleShapeMismatch,
       "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [50, 256]"},
      {Supertonic3Error::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {8, 16}), Kind::voiceStyleShapeMismatch,
       "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [8, 16]"},
      {Supertonic3Error::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {}), Kind::voiceStyleShapeMismatch,
       "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got []"},
      {Supertonic3Error::unicodeIndexerLoadFailed("missing"), Kind::unicodeIndexerLoadFailed,
       "Supertonic3 unicode_indexer.json load failed: missing"},
      {Supertonic3Error::configLoadFailed("bad"), Kind::configLoadFailed, "Supertonic3 tts.json load failed: bad"},
      {Supertonic3Error::textTooLong(80, 70), Kind::textTooLong,
       "Supertonic3 input chunk has 80 chars; max chunk length is 70."},
      {Supertonic3Error::inferenceFailed("vocoder", "boom"), Kind::inferenceFailed,
       "Supertonic3 vocoder inference failed: boom"},
      {Supertonic3Error::invalidTensorShape("tensor", "[1, 1, 12]", "len=10 (x)"), Kind::invalidTensorShape,
       "Supertonic3 tensor tensor shape mismatch: expected [1, 1, 12], got len=10 (x)"},
      {Supertonic3Error::notInitialized(), Kind::notInitialized,
       "Supertonic3 manager has not been initialized. Call initialize() first."},
      {Supertonic3Error::emptyText(), Kind::emptyText, "Supertonic3 received empty text after normalization."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(std::string(c.error.what()), c.text);
  }
}

}  // namespace
}  // namespace kestrelvox
