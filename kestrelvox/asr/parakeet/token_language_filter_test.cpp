#include "kestrelvox/asr/parakeet/token_language_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrelvox {
namespace {

TEST(Language, RawValues) {
  EXPECT_EQ(languageFromRawValue("fr"), Language::french);
  for (const char* bad : {"FR", "fra", "", "f"}) EXPECT_EQ(languageFromRawValue(bad), std::nullopt) << bad;
  const auto& all = allLanguages();
  ASSERT_EQ(all.size(), 28u);
  EXPECT_EQ(all.front(), Language::english);
  EXPECT_EQ(all.back(), Language::greek);
  for (Language language : all) EXPECT_EQ(languageFromRawValue(toString(language)), language);
  EXPECT_EQ(toString(Language::slovenian), "sl");
  EXPECT_EQ(scriptOf(Language::serbian), Script::cyrillic);
  EXPECT_EQ(scriptOf(Language::greek), Script::greek);
  EXPECT_EQ(scriptOf(Language::bosnian), Script::latin);
}

TEST(TokenLanguageFilter, PieceMatchesScripts) {
  struct Case {
    const char* text;
    bool latin, cyrillic, greek;
  };
  const Case cases[] = {
      {"\xE2\x96\x81", true, true, true},                            // bare word boundary
      {"\xE2\x96\x81\xD0\xBF\xD1\x80\xD0\xB8", false, true, false},  // ▁при
      {"hello", true, false, false},
      {"12,", true, true, true},
      {"\xC3\xA9", true, false, false},  // é
      {"\xCE\xAC", false, false, true},  // ά
      {"a\tb", false, false, false},     // control character
      {"\x01", false, false, false},
      {"\xE4\xB8\xAD", false, false, false},  // CJK
      {"\xC3", false, false, false},          // truncated sequence
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TokenLanguageFilter::matchesPiece(c.text, Script::latin), c.latin) << c.text;
    EXPECT_EQ(TokenLanguageFilter::matchesPiece(c.text, Script::cyrillic), c.cyrillic) << c.text;
    EXPECT_EQ(TokenLanguageFilter::matchesPiece(c.text, Script::greek), c.greek) << c.text;
  }
  // Plain text is tested scalar by scalar: the marker itself belongs to no script.
  EXPECT_TRUE(TokenLanguageFilter::matches("", Script::greek));
  EXPECT_TRUE(TokenLanguageFilter::matches("\xC3\xA9t\xC3\xA9", Script::latin));
  EXPECT_FALSE(TokenLanguageFilter::matches("\xE2\x96\x81", Script::latin));
}

TEST(TokenLanguageFilter, FilterTopKPicksBestOnScriptCandidate) {
  const TokenVocabulary vocabulary{{5, "a"}, {9, "b"}, {7, "c"}, {3, "\xD0\xB4"}};
  {
    const int ids[] = {5, 9, 7};
    const float logits[] = {3.0f, 1.0f, 3.0f};
    const auto result = TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::latin);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->tokenId, 5);
    EXPECT_NEAR(result->probability, 1.0 / (2.0 + std::exp(-2.0)), 1e-6);
  }
  {
    // Only as many candidates as there are logits.
    const int ids[] = {5, 9};
    const float logits[] = {2.0f};
    const auto result = TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::latin);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->tokenId, 5);
    EXPECT_FLOAT_EQ(result->probability, 1.0f);
  }
  {
    // Off-script, unknown and empty-vocabulary cases give none.
    const int ids[] = {5, 100};
    const float logits[] = {2.0f, 1.0f};
    EXPECT_FALSE(TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::cyrillic));
    EXPECT_FALSE(TokenLanguageFilter::filterTopK(ids, logits, TokenVocabulary{}, Script::latin));
    EXPECT_FALSE(TokenLanguageFilter::filterTopK(std::span<const int>(), logits, vocabulary, Script::latin));
  }
  {
    const int ids[] = {5, 3};
    const float logits[] = {4.0f, 1.0f};
    const auto result = TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::cyrillic);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->tokenId, 3);
    EXPECT_NEAR(result->probability, std::exp(-3.0) / (1.0 + std::exp(-3.0)), 1e-6);
  }
}

TEST(TokenLanguageFilter, NonFiniteLogitsNeverGiveFullConfidence) {
  const TokenVocabulary vocabulary{{1, "a"}, {2, "b"}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const int ids[] = {1, 2};
  struct Case {
    float first, second;
  };
  for (const Case c : {Case{nan, 1.0f}, Case{1.0f, nan}, Case{inf, 1.0f}}) {
    const float logits[] = {c.first, c.second};
    const auto result = TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::latin);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->probability, 0.0f) << c.first << " " << c.second;
  }
}

}  // namespace
}  // namespace kestrelvox
