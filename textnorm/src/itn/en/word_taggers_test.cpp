#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "textnorm/src/itn/en/punctuation.h"
#include "textnorm/src/itn/en/whitelist.h"
#include "textnorm/src/itn/en/word.h"

namespace textnorm::itn::en {
namespace {

struct WordRow {
  std::string text;
  std::optional<std::string> expected;
};

TEST(ItnWhitelist, Replacements) {
  const WordRow rows[] = {
      {"Doctor Smith", "Dr. Smith"},
      {"see the doctor", "see the dr."},
      {"Mister and Misses Jones", "Mr. and Mrs. Jones"},
      {"for example this", "e.g. this"},
      {"doctors", "dr.s"},
      {"r t x", "RTX"},
      {"R T X", "RTX"},
      {" cat five e ", "CAT5e"},
      {"Cat Five E", "CAT5e"},
      {"the r t x", std::nullopt},
      {"the cat five e", std::nullopt},
      {"Seven Eleven", "7-eleven"},
      {"nothing here", std::nullopt},
      {"S and P five hundred index", "S&P 500 index"},
      // The replaced stretch is found character by character in the typed
      // text, whatever lower-casing does to byte lengths before it.
      {"\xC4\xB0 \xE2\x84\xAA doctor", "\xC4\xB0 \xE2\x84\xAA dr."},
      {"\xC3\x89" "cole saint", "\xC3\x89" "cole st."},
  };
  for (const WordRow& row : rows) EXPECT_EQ(whitelist::parse(row.text), row.expected) << row.text;
}

TEST(ItnPunctuation, Names) {
  const WordRow rows[] = {
      {"question mark", "?"},         {"Question Mark", "?"},  {"  question mark ", "?"},
      {"question  mark", std::nullopt}, {"back slash", "\\"},   {"ellipsis", "..."},
      {"double quote", "\""},         {"slash", "/"},          {"bang", std::nullopt},
  };
  for (const WordRow& row : rows) EXPECT_EQ(punctuation::parse(row.text), row.expected) << row.text;
}

TEST(ItnWord, LettersWithNumberAndTrailingMark) {
  const WordRow rows[] = {
      {"b twelve", "b12"},
      {"A B five", "AB5"},
      {"x zero", "x0"},
      {"bb twelve", std::nullopt},
      {"b twelve apples", std::nullopt},
      {"twelve", std::nullopt},
      {"five!", "5 !"},
      {"twenty five%", "25 %"},
      {"one hundred,", "100 ,"},
      {"!", std::nullopt},
      {"zero!", "zero !"},
      {"x sextillion", "x1000000000000000000000"},
      {"\xC3\xA9 twelve", std::nullopt},
  };
  for (const WordRow& row : rows) EXPECT_EQ(word::parse(row.text), row.expected) << row.text;
}

}  // namespace
}  // namespace textnorm::itn::en
