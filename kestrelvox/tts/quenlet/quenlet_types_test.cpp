#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/quenlet_constants.h"
#include "kestrelvox/tts/quenlet/quenlet_error.h"
#include "kestrelvox/tts/quenlet/quenlet_symbols.h"
#include "kestrelvox/tts/quenlet/quenlet_variant.h"

namespace kestrelvox {
namespace {

using Ids = std::vector<std::int32_t>;

TEST(QuenletConstantsTest, BucketsAndChannels) {
  const auto& buckets = QuenletConstants::frameBuckets;
  EXPECT_TRUE(std::is_sorted(buckets.begin(), buckets.end()));
  EXPECT_EQ(QuenletConstants::maxFrames, 2048);
  EXPECT_EQ(QuenletConstants::edgeFadeSamples, 120);
  EXPECT_EQ(QuenletConstants::interChannels(QuenletVariant::micro), 192);
  EXPECT_EQ(QuenletConstants::interChannels(QuenletVariant::nano), 128);
  // One synthesizer bundle per bucket, and the encoder.
  EXPECT_EQ(ModelNames::Quenlet::requiredModels().size(), buckets.size() + 1);
}

TEST(QuenletVariantTest, RawValues) {
  EXPECT_EQ(QuenletVariant::fromRawValue("micro"), QuenletVariant::micro);
  EXPECT_EQ(QuenletVariant::fromRawValue("nano"), QuenletVariant::nano);
  for (const char* other : {"Micro", "", "nano "}) EXPECT_EQ(QuenletVariant::fromRawValue(other), std::nullopt) << other;
  EXPECT_EQ(QuenletVariant::allCases(), (std::vector{QuenletVariant::micro, QuenletVariant::nano}));
  EXPECT_EQ(QuenletVariant::nano.subdirectory(), "nano");
  EXPECT_EQ(QuenletVariant::micro.repo(), Repo::quenletMicro);
  EXPECT_EQ(QuenletVariant::nano.repo(), Repo::quenletNano);
  const std::unordered_set<QuenletVariant> set{QuenletVariant::micro, QuenletVariant::nano, QuenletVariant::micro};
  EXPECT_EQ(set.size(), 2u);
}

TEST(QuenletErrorTest, Descriptions) {
  using Kind = QuenletError::Kind;
  const struct {
    QuenletError error;
    Kind kind;
    std::string text;
  } cases[] = {
      {QuenletError::downloadFailed("offline"), Kind::downloadFailed, "Quenlet model download failed: offline"},
      {QuenletError::modelFileNotFound("encoder.mlmodelc"), Kind::modelFileNotFound,
       "Quenlet model file not found: encoder.mlmodelc"},
      {QuenletError::corruptedModel("synthesizer_f256.mlmodelc", "bad weights"), Kind::corruptedModel,
       "Quenlet model synthesizer_f256.mlmodelc failed to load: bad weights"},
      {QuenletError::phonemizationFailed("no words"), Kind::phonemizationFailed,
       "Quenlet phonemization failed: no words"},
      {QuenletError::inputProcessingFailed("token count 513 out of range (1...512)"), Kind::inputProcessingFailed,
       "Quenlet input processing failed: token count 513 out of range (1...512)"},
      {QuenletError::durationOverflow(2049, 2048), Kind::durationOverflow,
       "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk."},
      {QuenletError::predictionFailed("missing output 'audio'"), Kind::predictionFailed,
       "Quenlet CoreML prediction failed: missing output 'audio'"},
      {QuenletError::notInitialized(), Kind::notInitialized,
       "Quenlet backend is not initialized; call initialize() first."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(std::string(c.error.what()), c.text);
  }
}

TEST(QuenletSymbolsTest, TableLayout) {
  const std::u32string& symbols = QuenletSymbols::symbols();
  ASSERT_EQ(symbols.size(), 178u);
  EXPECT_EQ(symbols[0], U'_');
  EXPECT_EQ(symbols[16], U' ');
  EXPECT_EQ(symbols[17], U'A');
  EXPECT_EQ(symbols[68], U'z');
  EXPECT_EQ(symbols[69], U'\u0251');
  EXPECT_EQ(symbols[137], U'\u2C71');
  EXPECT_EQ(symbols[177], U'\u1D7B');
}

TEST(QuenletSymbolsTest, Sequences) {
  const struct {
    std::string text;
    Ids ids;
  } cases[] = {
      {"", {}},
      {"ab", {43, 44}},
      {"'", {176}},
      {"\u00E7", {78}},
      {"\u00E9", {}},                          // precomposed, not in the table, never decomposed
      {"n\u0329", {56, 175}},                  // a letter and its combining mark, both in the table
      {"\u02C8h\u025Blo\u028A", {156, 50, 86, 54, 57, 135}},
      {"A a, 1?", {17, 16, 43, 3, 16, 6}},    // digits are not symbols; case matters
  };
  for (const auto& c : cases) EXPECT_EQ(QuenletSymbols::sequence(c.text), c.ids) << c.text;

  EXPECT_EQ(QuenletSymbols::intersperse({}), Ids{0});
  const Ids ab{43, 44};
  EXPECT_EQ(QuenletSymbols::intersperse(ab), (Ids{0, 43, 0, 44, 0}));
}

}  // namespace
}  // namespace kestrelvox
