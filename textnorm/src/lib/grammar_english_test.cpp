// The English grammars through nemo_tn_fst, with the rule-based taggers as
// oracles: both paths must read numbers, amounts, times and dates alike.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "textnorm/include/textnorm.h"
#include "textnorm/src/tn/en/date.h"
#include "textnorm/src/tn/en/decimal.h"
#include "textnorm/src/tn/en/money.h"
#include "textnorm/src/tn/en/number_speller.h"
#include "textnorm/src/tn/en/ordinal.h"
#include "textnorm/src/tn/en/time.h"

namespace textnorm {
namespace {

std::string english(const std::string& text) {
  char* result = nemo_tn_fst(text.c_str(), "en");
  std::string out = result != nullptr ? result : "<null>";
  nemo_free_string(result);
  return out;
}

std::string withCommas(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

TEST(EnglishGrammars, ReadsTheExampleSentence) {
  EXPECT_EQ(english("It costs $5.50 on Jan 5, 2020."),
            "It costs five dollars fifty cents on january fifth, twenty twenty.");
}

TEST(EnglishGrammars, CardinalsMatchTheNumberSpeller) {
  for (std::int64_t n = 0; n <= 10000; ++n) {
    ASSERT_EQ(english(std::to_string(n)), tn::en::number_to_words(n)) << n;
  }
  std::mt19937_64 rng(112);
  for (int i = 0; i < 5000; ++i) {
    const auto n = static_cast<std::int64_t>(rng() % 1000000000000ULL) + 1;
    const std::int64_t value = i % 3 == 0 ? -n : n;
    const std::string text = i % 4 == 1 ? withCommas(static_cast<std::uint64_t>(n)) : std::to_string(value);
    ASSERT_EQ(english(text), tn::en::number_to_words(i % 4 == 1 ? n : value)) << text;
  }
  // The largest 13-digit number reads; a 14-digit one and a leading zero do not.
  EXPECT_EQ(english("9999999999999"), tn::en::number_to_words(9999999999999));
  EXPECT_EQ(english("10000000000000"), "10000000000000");
  EXPECT_EQ(english("0123"), "0123");
  EXPECT_EQ(english("-0"), "-0");
}

TEST(EnglishGrammars, OrdinalsDecimalsAndMoneyMatchTheirTaggers) {
  std::mt19937_64 rng(1120);
  std::vector<std::string> texts = {"1st", "2nd", "3rd", "4th", "11th", "12th", "13th", "21st", "22nd", "113th",
                                    "100th", "1000th", "0th", "1,000,000th", "3.14", ".5", "-0.5", "-.25", "0.0",
                                    "$1", "$5.50", "$0.99", "$1,250", "$0", "$0.00", "$0.01", "$1.01", "$100.10",
                                    "$2,000,000", "$1,005"};
  for (int i = 0; i < 600; ++i) {
    const std::uint64_t n = rng() % (i % 2 ? 1000ULL : 1000000000000ULL);
    const std::uint64_t last = n % 100;
    const char* suffix = (last >= 11 && last <= 13) ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
    texts.push_back(std::to_string(n) + suffix);
    texts.push_back(std::to_string(n) + "." + std::to_string(rng() % 100000));
    std::string amount = "$";
    amount += i % 3 ? std::to_string(n) : withCommas(n);
    if (i % 2 == 0) {
      amount += '.';
      amount += std::to_string(10 + rng() % 90);
    }
    texts.push_back(amount);
    std::string cents = "$";
    cents += std::to_string(n % 3);
    cents += ".0";
    cents += std::to_string(rng() % 10);
    texts.push_back(cents);
  }
  for (const std::string& text : texts) {
    std::optional<std::string> expected;
    if (text[0] == '$') {
      expected = tn::en::money::parse(text);
    } else if (text.find('.') != std::string::npos) {
      expected = tn::en::decimal::parse(text);
    } else {
      expected = tn::en::ordinal::parse(text);
    }
    ASSERT_TRUE(expected) << text;
    EXPECT_EQ(english(text), *expected) << text;
  }
}

TEST(EnglishGrammars, TimesAndDatesMatchTheirTaggers) {
  std::vector<std::string> texts;
  const char* markers[] = {"", " pm", "am", " P.M.", " a.m", "  AM", " Pm"};
  for (int h = 0; h <= 23; ++h) {
    for (int m = 0; m <= 59; m += (h % 5 == 0 ? 1 : 7)) {
      std::string text;
      if (h < 10 && m % 2 != 0) text += '0';
      text += std::to_string(h);
      text += m < 10 ? ":0" : ":";
      text += std::to_string(m);
      text += markers[(h + m) % 7];
      texts.push_back(text);
    }
  }
  std::mt19937 rng(11201);
  const char* months[] = {"Jan", "january", "Feb.", "MARCH", "apr", "May", "Jun", "July", "Aug.", "sept", "Sep",
                          "October", "nov", "Dec.", "DECEMBER"};
  const char* suffixes[] = {"", "st", "nd", "rd", "th"};
  for (int i = 0; i < 400; ++i) {
    const int day = 1 + static_cast<int>(rng() % 31);
    std::string date = months[rng() % 15];
    date += ' ';
    date += std::to_string(day);
    date += suffixes[rng() % 5];
    char year[8];
    std::snprintf(year, sizeof year, "%04u", static_cast<unsigned>(rng() % 10000));
    if (i % 3 == 1) date += ", ";
    if (i % 3 == 2) date += ' ';
    if (i % 3 != 0) date += year;
    texts.push_back(date);
  }
  for (const std::string& text : texts) {
    const auto expected = text.find(':') != std::string::npos ? tn::en::time::parse(text) : tn::en::date::parse_word_date(text);
    ASSERT_TRUE(expected) << text;
    EXPECT_EQ(english(text), *expected) << text;
  }
}

TEST(EnglishGrammars, PlainTextPassesThrough) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hello, world!", "Hello, world!"},
      {"  padded   words  ", "padded words"},
      {"tab\there\nand line", "tab\there\nand line"},
      {"naïve café – 東京", "naïve café – 東京"},
      {"wait . what ?", "wait . what ?"},  // the input's spacing around marks comes back
      {"(quoted) \"text\" here", "(quoted) \"text\" here"},
      {"abc123 v2.0 3rd-party", "abc123 v2.0 3rd-party"},
      {"I have 3 cats, 2nd place, 3.5 kg, $20 and 7:30 pm on May 4.",
       "I have three cats, second place, three point five kg, twenty dollars and seven thirty PM on may fourth."},
      // A class stops before a trailing mark.
      {"It is 3. Then 21st, -4; 2.5! $3? 9:05:", "It is three. Then twenty first, minus four; two point five! three "
                                                 "dollars? nine oh five:"},
      {"Pay $1,250 by Dec. 31st 1999!", "Pay one thousand two hundred and fifty dollars by december thirty first nineteen "
                                        "ninety nine!"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(english(text), expected) << text;
}

}  // namespace
}  // namespace textnorm
