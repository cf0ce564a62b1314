#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/rbnf.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrelvox/tts/ssml/say_as_interpreter.h"

namespace kestrelvox {
namespace {

namespace sayAs = SayAsInterpreter;

TEST(SayAsInterpreterTest, Readings) {
  const struct {
    std::string kind;
    std::string content;
    std::optional<std::string> format;
    std::string expected;
  } cases[] = {
      {" CARDINAL\t", "42", std::nullopt, "forty-two"},
      {"whisper", "  as is  ", std::nullopt, "  as is  "},
      {"characters", "NASA", std::nullopt, "N A S A"},
      {"spell-out", "A B", std::nullopt, "A   B"},
      {"characters", "", std::nullopt, ""},
      {"cardinal", "1,234", std::nullopt, "one thousand two hundred thirty-four"},
      {"number", "$1234", std::nullopt, "one thousand two hundred thirty-four"},
      {"cardinal", "3.5", std::nullopt, "thirty-five"},
      {"cardinal", "-5", std::nullopt, "minus five"},
      {"cardinal", "105", std::nullopt, "one hundred five"},
      {"cardinal", "5-3", std::nullopt, "5-3"},
      {"cardinal", " abc ", std::nullopt, "abc"},
      {"ordinal", "21", std::nullopt, "twenty-first"},
      {"ordinal", "12", std::nullopt, "twelfth"},
      {"ordinal", "112", std::nullopt, "one hundred twelfth"},
      {"ordinal", "113", std::nullopt, "one hundred thirteenth"},
      {"ordinal", "111", std::nullopt, "one hundred eleventh"},
      {"ordinal", "20", std::nullopt, "twentieth"},
      {"ordinal", "100", std::nullopt, "one hundredth"},
      {"ordinal", "0", std::nullopt, "zeroth"},
      {"ordinal", "-3", std::nullopt, "third"},
      {"ordinal", "x", std::nullopt, "x"},
      {"year", "1999", std::nullopt, "nineteen ninety-nine"},
      {"year", "2000", std::nullopt, "two thousand"},
      {"year", "2005", std::nullopt, "two thousand five"},
      {"year", "2023", std::nullopt, "twenty twenty-three"},
      {"year", "2010", std::nullopt, "twenty ten"},
      {"year", "1905", std::nullopt, "nineteen oh five"},
      {"year", "2105", std::nullopt, "twenty-one oh five"},
      {"year", "1900", std::nullopt, "nineteen hundred"},
      {"year", "1000", std::nullopt, "ten hundred"},
      {"year", "99", std::nullopt, "ninety-nine"},
      {"year", "10000", std::nullopt, "ten thousand"},
      {"year", "'99", std::nullopt, "ninety-nine"},
      {"year", " abc ", std::nullopt, " abc "},
      {"digits", "123-45", std::nullopt, "one two three four five"},
      {"digits", "abc", std::nullopt, ""},
      {"telephone", "(555) 123-4567", std::nullopt, "five five five one two three four five six seven"},
      {"date", "12/25/2023", std::nullopt, "December twenty-fifth twenty twenty-three"},
      {"date", "25/12/2023", "dmy", "twenty-fifth December twenty twenty-three"},
      {"date", "2023-12-25", "YMD", "twenty twenty-three December twenty-fifth"},
      {"date", "13/01/2023", std::nullopt, "13/01/2023"},
      {"date", "12/25", "mdy", "12/25"},
      {"date", "12/25", "md", "December twenty-fifth"},
      {"date", "25.12", "dm", "twenty-fifth December"},
      {"date", "12/0/45", "other", "December zeroth forty-five"},
      {"date", "7", "m", "July"},
      {"date", "45", "d", "forty-fifth"},
      {"date", "1984", "y", "nineteen eighty-four"},
      {"date", "no digits", std::nullopt, "no digits"},
      {"time", "14:30", std::nullopt, "fourteen thirty"},
      {"time", "9:05", std::nullopt, "nine oh five"},
      {"time", "12:00", std::nullopt, "twelve o'clock"},
      {"time", "1:02:03", std::nullopt, "one oh two"},
      {"time", "3'30\"", std::nullopt, "three minutes thirty seconds"},
      {"time", "1'", std::nullopt, "one minute"},
      {"time", "1\"", std::nullopt, "one second"},
      {"time", "0'", std::nullopt, "0'"},
      {"time", "noon", std::nullopt, "noon"},
      {"time", "12:", std::nullopt, "12:"},
      {"fraction", "3/4", std::nullopt, "three quarters"},
      {"fraction", "1/2", std::nullopt, "one half"},
      {"fraction", "1/4", std::nullopt, "one quarter"},
      {"fraction", "3/2", std::nullopt, "three halves"},
      {"fraction", "2/3", std::nullopt, "two thirds"},
      {"fraction", "1/3", std::nullopt, "one third"},
      {"fraction", "5/8", std::nullopt, "five eighths"},
      {"fraction", "3/100", std::nullopt, "three one hundredths"},
      {"fraction", "1 1/2", std::nullopt, "one and one half"},
      {"fraction", "1+1/2", std::nullopt, "one and one half"},
      {"fraction", "1 / 2", std::nullopt, "one half"},
      {"fraction", "5/0", std::nullopt, "5/0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sayAs::interpret(c.content, c.kind, c.format), c.expected) << c.kind << ": " << c.content;
  }
}

TEST(SayAsInterpreterTest, NumbersBeyondTheWordsKeepTheirDigits) {
  const std::string huge = sayAs::interpretCardinal("1000000000000000000");
  EXPECT_NE(huge.find_first_of("0123456789"), std::string::npos) << huge;
  const std::string lowest = sayAs::spell(std::numeric_limits<std::int64_t>::min());
  EXPECT_NE(lowest.find_first_of("0123456789"), std::string::npos) << lowest;
  // Beyond 64 bits nothing reads.
  EXPECT_EQ(sayAs::interpretCardinal("99999999999999999999"), "99999999999999999999");
  EXPECT_EQ(sayAs::readInteger("+7"), 7);
  for (const char* text : {"", "+", "-", "+-1", " 1", "1 ", "\xD9\xA1"}) EXPECT_EQ(sayAs::readInteger(text), std::nullopt) << text;
}

class IcuRules {
 public:
  IcuRules() : formatter_(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status_) {}
  std::string format(std::int64_t number, const char16_t* ruleSet) {
    icu::UnicodeString words;
    icu::FieldPosition position;
    UErrorCode status = U_ZERO_ERROR;
    formatter_.format(static_cast<int64_t>(number), icu::UnicodeString(ruleSet), words, position, status);
    EXPECT_TRUE(U_SUCCESS(status));
    std::string result;
    return words.toUTF8String(result);
  }

 private:
  UErrorCode status_ = U_ZERO_ERROR;
  icu::RuleBasedNumberFormat formatter_;
};

TEST(SayAsInterpreterTest, OrdinalWordsMatchIcuOrdinalRules) {
  IcuRules icu;
  std::int64_t differences = 0;
  const auto check = [&](std::int64_t n) {
    const std::string ours = sayAs::ordinalWord(n);
    const std::string theirs = icu.format(n, u"%spellout-ordinal");
    if (ours != theirs && ++differences <= 5) ADD_FAILURE() << n << ": " << ours << " / " << theirs;
  };
  for (std::int64_t n = 0; n <= 1000000; ++n) check(n);
  std::mt19937_64 random(7);
  std::uniform_int_distribution<std::int64_t> below(0, 999999999999999999);
  for (int i = 0; i < 200000; ++i) check(below(random));
  EXPECT_EQ(differences, 0);
}

TEST(SayAsInterpreterTest, YearsMatchIcuYearRulesWhereTheyAgree) {
  IcuRules icu;
  for (std::int64_t year = 1000; year <= 9999; ++year) {
    const bool ownReading = (year % 1000 == 0 && year != 2000) || (year % 1000 >= 1 && year % 1000 <= 9 && year / 1000 != 2);
    if (ownReading) continue;
    std::string theirs = icu.format(year, u"%spellout-numbering-year");
    std::string ours = sayAs::interpretYear(year);
    for (std::string* words : {&theirs, &ours}) {
      for (char& c : *words) {
        if (c == '-') c = ' ';
      }
    }
    ASSERT_EQ(ours, theirs) << year;
  }
}

TEST(SayAsInterpreterTest, FormatsFromManyThreadsAtOnce) {
  std::vector<std::string> expected;
  for (std::int64_t n = 0; n < 2000; ++n) expected.push_back(sayAs::ordinalWord(n * 7919));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (std::int64_t n = 0; n < 2000; ++n) {
          if (sayAs::ordinalWord(n * 7919) != expected[static_cast<std::size_t>(n)]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

TEST(SayAsInterpreterTest, LongDurationRunReadsAsTheContent) {
  const std::string content = "'" + std::string(1 << 20, '7');
  EXPECT_EQ(sayAs::interpret(content, "time", std::nullopt), content);
  const std::string seconds = std::string(1 << 20, '7') + "\"";
  EXPECT_EQ(sayAs::interpretDuration("x" + seconds), "x" + seconds);  // the run beyond 64 bits does not read
}

}  // namespace
}  // namespace kestrelvox
