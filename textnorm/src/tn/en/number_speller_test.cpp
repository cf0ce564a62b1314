#include "textnorm/src/tn/en/number_speller.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <memory>
#include <random>
#include <string>

#include "textnorm/src/tn/en/ordinal.h"

namespace textnorm::tn::en {
namespace {

// ICU's English spell-out, hyphens read as spaces: an independent speller.
class IcuSpeller {
 public:
  IcuSpeller() {
    UErrorCode status = U_ZERO_ERROR;
    format_ = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) format_.reset();
  }
  bool ok() const { return format_ != nullptr; }
  std::string cardinal(std::int64_t n) const {
    icu::UnicodeString out;
    format_->format(static_cast<int64_t>(n), out);
    return plain(out);
  }
  std::string ordinal(std::int64_t n) const {
    icu::UnicodeString out;
    UErrorCode status = U_ZERO_ERROR;
    icu::FieldPosition position;
    format_->format(static_cast<int64_t>(n), icu::UnicodeString(u"%spellout-ordinal"), out, position, status);
    return U_FAILURE(status) ? "<error>" : plain(out);
  }

 private:
  static std::string plain(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    for (char& c : out) {
      if (c == '-') c = ' ';
    }
    return out;
  }
  std::unique_ptr<icu::RuleBasedNumberFormat> format_;
};

TEST(NumberSpeller, MatchesIcuSpellOut) {
  const IcuSpeller icu;
  ASSERT_TRUE(icu.ok());
  int differences = 0;
  const auto check = [&](std::int64_t n) {
    if (number_to_words(n) != icu.cardinal(n) && ++differences < 10) {
      ADD_FAILURE() << n << ": " << number_to_words(n) << " / " << icu.cardinal(n);
    }
    if (n >= 0 && ordinal::cardinal_to_ordinal(number_to_words(n)) != icu.ordinal(n) && ++differences < 10) {
      ADD_FAILURE() << n << ": " << ordinal::number_to_ordinal_words(n) << " / " << icu.ordinal(n);
    }
  };
  for (std::int64_t n = -100000; n <= 1000000; ++n) check(n);
  std::mt19937_64 random(17);
  std::uniform_int_distribution<std::int64_t> large(-999999999999999999, 999999999999999999);
  for (int i = 0; i < 20000; ++i) check(large(random));
  EXPECT_EQ(differences, 0);
}

TEST(NumberSpeller, Readings) {
  EXPECT_EQ(chunk_to_words(0), "");
  EXPECT_EQ(chunk_to_words(105), "one hundred five");
  EXPECT_EQ(chunk_to_words(1000), "");
  EXPECT_EQ(number_to_words(INT64_MIN),
            "minus nine quintillion two hundred twenty three quadrillion three hundred seventy two trillion "
            "thirty six billion eight hundred fifty four million seven hundred seventy five thousand eight "
            "hundred eight");
  const struct {
    std::uint64_t n;
    std::string expected;
  } rows[] = {
      {0, "zero"},
      {101, "one hundred and one"},
      {100, "one hundred"},
      {150, "one hundred and fifty"},
      {150000, "one hundred fifty thousand"},
      {1234, "one thousand two hundred and thirty four"},
      {2024, "two thousand twenty four"},
      {1200300, "one million two hundred thousand three hundred"},
      {999999, "nine hundred ninety nine thousand nine hundred and ninety nine"},
      {1000000000000000000ULL, "one quintillion"},
  };
  for (const auto& row : rows) EXPECT_EQ(number_to_words_and(row.n), row.expected) << row.n;
  const text::UInt128 largest = kNumberWordsLimit - 1;
  EXPECT_EQ(number_to_words_and(largest),
            "nine hundred ninety nine quintillion nine hundred ninety nine quadrillion nine hundred ninety nine "
            "trillion nine hundred ninety nine billion nine hundred ninety nine million nine hundred ninety nine "
            "thousand nine hundred and ninety nine");
  EXPECT_EQ(number_to_words_and(kNumberWordsLimit), std::nullopt);
  EXPECT_EQ(spell_digits("007"), "zero zero seven");
  EXPECT_EQ(spell_digits("3-14"), "three one four");
  EXPECT_EQ(spell_digits("2.5"), "two five");
  EXPECT_EQ(spell_digits("abc"), "");
}

}  // namespace
}  // namespace textnorm::tn::en
