#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrelvox/tts/lux_tts/g2p/lux_tts_english_normalizer.h"

namespace kestrelvox {
namespace {

namespace normalizer = LuxTtsEnglishNormalizer;

TEST(LuxTtsEnglishNormalizerTest, Numbers) {
  const std::pair<std::string, std::string> table[] = {
      {"It costs $12.50", "It costs   twelve  dollars,  fifty  cents "},
      {"$5", "  five  dollars "},
      {"$1.5", "  one  dollar,  five  cents "},
      {"$.5", "  five  cents "},
      {"$0.00", " zero dollars "},
      {"$1.2.3", "  one  point  two . three  dollars "},
      {"\u00A31,000", " one thousand  pounds"},
      {"1/2", " one half "},
      {"3/4", " three quarters "},
      {"5/8", " five eighth "},
      {"1/1", " one first "},
      {"3.14", " three  point  fourteen "},
      {"12.5%", " twelve  point  five  percent"},
      {"the 21st", "the  twenty-first "},
      {"21ST", " twenty-one ST"},
      {"1234", " twelve thirty-four "},
      {"1905", " nineteen oh five "},
      {"1001", " ten oh one "},
      {"2100", " twenty-one hundred "},
      {"2005", " two thousand five "},
      {"2010", " twenty ten "},
      {"1000", " one thousand "},
      {"3,000,250", " three million, two hundred fifty "},
      {"1,2,3", " one hundred twenty-three "},
      {"12345678901234567890", " zero "},
      {"12:30", " twelve : thirty "},
      {"1th", " first "},
      {"99999999999999999999/3", " zero third "},
      {"7/99999999999999999999", " seven first "},
      {"no digits here", "no digits here"},
  };
  for (const auto& [input, output] : table) EXPECT_EQ(normalizer::normalizeNumbers(input), output) << input;
}

TEST(LuxTtsEnglishNormalizerTest, AbbreviationsAndPunctuation) {
  const std::pair<std::string, std::string> abbreviations[] = {
      {"St. Louis", "saint. Louis"}, {"ETC", "et cetera"},         {"Dr. Smith", "doctor. Smith"},
      {"DR", "doctor"},              {"Mrs Jones", "misess Jones"}, {"Mr Jones", "mister Jones"},
      {"first", "first"},            {"dry", "dry"},               {"1st", "1st"},
      {"btw, Capt", "by the way, captain"},
  };
  for (const auto& [input, output] : abbreviations) EXPECT_EQ(normalizer::expandAbbreviations(input), output) << input;

  const std::pair<std::string, std::string> punctuation[] = {
      {"\uFF0C\u3002\uFF01\uFF1F\uFF1B\uFF1A\u3001", ",.!?;:,"},
      {"\u2018a\u2019 \u201Cb\u201D", "'a' \"b\""},
      {"\u22EF \u00B7\u00B7\u00B7 \u30FB\u30FB\u30FB ...", "\u2026 \u2026 \u2026 \u2026"},
      {"....", "\u2026."},
      {"\u00B7\u00B7", "\u00B7\u00B7"},
  };
  for (const auto& [input, output] : punctuation) EXPECT_EQ(normalizer::mapPunctuations(input), output) << input;

  EXPECT_EQ(normalizer::normalize("Wait... Dr. Who owes me $5."), "Wait\u2026 doctor. Who owes me   five  dollars .");
  EXPECT_EQ(normalizer::normalize("plain words, unchanged!"), "plain words, unchanged!");
}

TEST(LuxTtsEnglishNormalizerTest, FractionsOrdinalsAndYears) {
  const struct {
    std::int64_t n, d;
    std::string words;
  } fractions[] = {
      {1, 2, " one half "},          {1, 4, " one quarter "},   {3, 4, " three quarters "},
      {5, 2, " five halves "},       {2, 3, " two third "},     {1, 3, " one third "},
      {0, 1, " zero first "},        {7, 10, " seven tenth "},  {3, 20, " three twentieth "},
  };
  for (const auto& row : fractions) EXPECT_EQ(normalizer::expandFraction(row.n, row.d), row.words) << row.n << "/" << row.d;

  const std::pair<std::string, std::string> ordinals[] = {
      {"twenty-one", "twenty-first"}, {"ninety", "ninetieth"}, {"twelve", "twelfth"},
      {"one hundred", "one hundredth"}, {"eight", "eighth"},   {"one thousand, two", "one thousand, second"},
  };
  for (const auto& [cardinal, ordinal] : ordinals) EXPECT_EQ(normalizer::ordinalize(cardinal), ordinal);
  EXPECT_EQ(normalizer::ordinalWords("21st"), "twenty-first");
  EXPECT_EQ(normalizer::ordinalWords("st"), "st");
  EXPECT_EQ(normalizer::ordinalWords("99999999999999999999th"), "99999999999999999999th");

  const std::pair<std::int64_t, std::string> years[] = {
      {1000, " one thousand "},        {1001, " ten oh one "},        {1009, " ten oh nine "},
      {1010, " ten ten "},             {1100, " eleven hundred "},    {2000, " two thousand "},
      {2001, " two thousand one "},    {2009, " two thousand nine "}, {2010, " twenty ten "},
      {2999, " twenty-nine ninety-nine "}, {3000, " three thousand "}, {999, " nine hundred ninety-nine "},
  };
  for (const auto& [n, words] : years) EXPECT_EQ(normalizer::expandNumber(n), words) << n;
}

std::string icuSpellOut(std::int64_t n) {
  static const icu::RuleBasedNumberFormat* format = [] {
    UErrorCode status = U_ZERO_ERROR;
    auto* result = new icu::RuleBasedNumberFormat(icu::URBNF_SPELLOUT, icu::Locale("en"), status);
    EXPECT_TRUE(U_SUCCESS(status));
    return result;
  }();
  icu::UnicodeString text;
  format->format(static_cast<int64_t>(n), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string withoutCommas(std::string words) {
  for (std::size_t at = words.find(", "); at != std::string::npos; at = words.find(", ", at)) words.erase(at, 1);
  return words;
}

TEST(LuxTtsEnglishNormalizerTest, CardinalWordsMatchIcuSpellOut) {
  std::vector<std::int64_t> values;
  for (std::int64_t n = 0; n < 3000; ++n) values.push_back(n);
  std::mt19937_64 generator(11);
  constexpr std::int64_t limit = 999999999999999;  // 10^15 - 1
  for (const std::int64_t bound : {std::int64_t{999999}, std::int64_t{999999999999}, limit}) {
    std::uniform_int_distribution<std::int64_t> draw(-bound, bound);
    for (int i = 0; i < 6700; ++i) values.push_back(draw(generator));
  }
  values.insert(values.end(), {limit, -limit, 1000000, 1000000000000, 1000001000});
  int mismatches = 0;
  for (const std::int64_t n : values) {
    if (withoutCommas(normalizer::cardinalWords(n)) != icuSpellOut(n) && ++mismatches <= 5) {
      ADD_FAILURE() << n << ": " << normalizer::cardinalWords(n) << " vs " << icuSpellOut(n);
    }
  }
  EXPECT_EQ(mismatches, 0);

  // From a thousand trillion on the scales nest.
  EXPECT_EQ(normalizer::cardinalWords(1000000000000000), "one thousand trillion");
  EXPECT_EQ(normalizer::cardinalWords(2000000000000001), "two thousand trillion, one");
  EXPECT_EQ(normalizer::cardinalWords(std::numeric_limits<std::int64_t>::max()),
            "nine million, two hundred twenty-three thousand, three hundred seventy-two trillion, thirty-six "
            "billion, eight hundred fifty-four million, seven hundred seventy-five thousand, eight hundred seven");
  EXPECT_EQ(normalizer::cardinalWords(std::numeric_limits<std::int64_t>::min()),
            "minus nine million, two hundred twenty-three thousand, three hundred seventy-two trillion, thirty-six "
            "billion, eight hundred fifty-four million, seven hundred seventy-five thousand, eight hundred eight");
}

TEST(LuxTtsEnglishNormalizerTest, ManyThreadsFromAColdStart) {
  const std::string input = "On 3/4 of the 21st days Dr. Lee paid $12.50 (12.5%)... in 1905!";
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int repeat = 0; repeat < 20; ++repeat) results[i] = normalizer::normalize(input);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, results[0]);
  EXPECT_EQ(results[0],
            "On  three quarters  of the  twenty-first  days doctor. Lee paid   twelve  dollars,  fifty  cents  "
            "( twelve  point  five  percent)\u2026 in  nineteen oh five !");
}

}  // namespace
}  // namespace kestrelvox
