#include "textnorm/src/itn/en/cardinal.h"

#include <gtest/gtest.h>

#include <string>

namespace textnorm::itn::en::cardinal {
namespace {

std::string show(const std::optional<Int128>& value) { return value ? text::toDecimal(*value) : "none"; }

std::string repeated(std::string_view word, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

TEST(CardinalReader, WordsToNumber) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "none"},
      {"a and", "none"},
      {"oh", "none"},
      {"o", "none"},
      {"oh one", "1"},
      {"one oh", "10"},
      {"zero zero seven", "7"},
      {"one oh one", "101"},
      {"zero", "0"},
      {"A Hundred And One", "101"},
      {"one hundred and five", "105"},
      {"hundred", "100"},
      {"thousand", "1000"},
      {"fifteen hundred", "1500"},
      {"twenty hundred", "2000"},
      {"fifteen hundred thousand", "2500"},
      {"nineteen hundred eighty four", "1984"},
      {"nineteen hundred oh five", "1905"},
      {"five hundred thousand", "500000"},
      {"two hundred thousand", "200000"},
      {"one million two hundred thousand three", "1200003"},
      {"thousand million", "1001000"},
      {"two thousand thousand", "3000"},
      {"thousand hundred", "1100"},
      {"twenty twenty", "40"},
      {"nineteen eighty four", "103"},
      {"five twenty", "25"},
      {"twenty-five", "none"},
      {"twenty five", "25"},
      {"five lakh", "500000"},
      {"two crore", "20000000"},
      {"two crore fifty lakh", "25000000"},
      {"one sextillion", "1000000000000000000000"},
      {repeated("nine", 38), std::string(38, '9')},
      {repeated("nine", 39), "none"},
      // A long chain of teen hundreds adds up without recursion.
      {repeated("nineteen hundred", 5000), "9500000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(words_to_number(c.text)), c.expected) << c.text.substr(0, 60);
  }
}

TEST(CardinalReader, SumsAndProductsBeyond128BitsDecline) {
  // Every "hundred" multiplies the group by 100: 64 of them pass 2^127.
  EXPECT_EQ(show(words_to_number("one " + repeated("hundred", 64))), "none");
  EXPECT_EQ(show(words_to_number(repeated("hundred", 19))), "1" + std::string(38, '0'));
  EXPECT_EQ(show(words_to_number(repeated("hundred", 20))), "none");
  // A teen-hundred chain whose tail does not read falls back to the general
  // reading at every link, which overflows instead of wrapping.
  EXPECT_EQ(show(words_to_number(repeated("nineteen hundred", 30) + " x")), "none");
}

TEST(CardinalReader, Aviation) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "none"},
      {"seven forty seven", "747"},
      {"twenty twenty four", "2024"},
      {"nineteen eighty four", "1984"},
      {"one twenty", "120"},
      {"twenty ten", "2010"},
      {"twenty zero five", "2005"},
      {"zero twenty", "20"},
      {"twenty one", "21"},
      {"seven", "7"},
      {"one hundred twenty", "120"},
      {"twenty one twenty two", "2122"},
      {"twenty oh five", "none"},
      {"one two three", "123"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(words_to_number_aviation(c.text)), c.expected) << c.text;
}

TEST(CardinalTagger, ParseWithReading) {
  const struct {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"and", std::nullopt},
      {"  Zero ", "Zero"},
      {"Twelve", "Twelve"},
      {"TWELVE", "TWELVE"},
      {"twelve", "12"},
      {"Twelve apples", std::nullopt},
      {"minus", std::nullopt},
      {"minus  five", "-5"},
      {"minusfive", std::nullopt},
      {"minus five", "-5"},
      {"negative two thousand", "-2000"},
      {"minus zero", "-0"},
      {"one thousand two hundred", "1200"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_with_reading(c.text, words_to_number), c.expected) << c.text;
}

TEST(CardinalReader, SingleDigitWords) {
  EXPECT_EQ(single_digit_char("oh"), '0');
  EXPECT_EQ(single_digit_char("nine"), '9');
  EXPECT_EQ(single_digit_char("ten"), std::nullopt);
}

}  // namespace
}  // namespace textnorm::itn::en::cardinal
