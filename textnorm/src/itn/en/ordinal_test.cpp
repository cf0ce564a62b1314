#include "textnorm/src/itn/en/ordinal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace textnorm::itn::en::ordinal {
namespace {

TEST(ItnOrdinal, Readings) {
  const struct {
    std::string text;
    std::optional<std::string> expected;
  } rows[] = {
      {"first", "1st"},
      {"second", "2nd"},
      {"zeroth", "0th"},
      {"hundredth", "100th"},
      {"Twenty First", "21st"},
      {"twenty-first", std::nullopt},
      {"eleventh", "11th"},
      {"twelfth", "12th"},
      {"thirteenth", "13th"},
      {"one hundred eleventh", "111th"},
      {"one hundred and first", "101st"},
      {"twenty third", "23rd"},
      {"nineteen hundred twelfth", "1912th"},
      {"one two third", "15th"},
      {"a hundredth", std::nullopt},
      {"one hundredth", "100th"},
      {"five millionth", "5000000th"},
      {"three billionth", "3000000000th"},
      {"first second", std::nullopt},
      {"twenty one", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse(row.text), row.expected) << row.text;
}

TEST(ItnOrdinal, ScaleOrdinalsScaleOnlyTheWordsAfterALargerScale) {
  const struct {
    std::string text;
    std::string expected;
  } rows[] = {
      {"one million two hundred thousandth", "1200000th"},
      {"one thousand one hundredth", "1100th"},
      {"one million thousandth", "1001000th"},
      {"two billion three millionth", "2003000000th"},
      {"two hundredth", "200th"},
      {"one hundred thousandth", "100000th"},
      {"one two hundredth", "1200th"},
      {"five thousand hundredth", "5100th"},
  };
  for (const auto& row : rows) EXPECT_EQ(parse(row.text), row.expected) << row.text;
}

TEST(ItnOrdinal, ValuesBeyond64BitsDecline) {
  EXPECT_EQ(parse("nine quintillion first"), "9000000000000000001st");
  EXPECT_EQ(parse("ten quintillion first"), std::nullopt);
  EXPECT_EQ(parse("nine quintillion two hundred twenty three quadrillion three hundred seventy two trillion fifty "
                  "thousand millionth"),
            std::nullopt);
  EXPECT_EQ(parse("one sextillion billionth"), std::nullopt);
}

}  // namespace
}  // namespace textnorm::itn::en::ordinal
