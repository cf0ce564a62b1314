#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "textnorm/src/tn/en/cardinal.h"
#include "textnorm/src/tn/en/decimal.h"
#include "textnorm/src/tn/en/fraction.h"
#include "textnorm/src/tn/en/math.h"
#include "textnorm/src/tn/en/ordinal.h"
#include "textnorm/src/tn/en/roman.h"
#include "textnorm/src/tn/en/whitelist.h"
#include "textnorm/src/tn/en/word.h"

namespace textnorm::tn::en {
namespace {

struct TnRow {
  std::string text;
  std::optional<std::string> expected;
};

using Tagger = std::optional<std::string> (*)(std::string_view);

void checkRows(Tagger tagger, std::initializer_list<TnRow> rows) {
  for (const TnRow& row : rows) EXPECT_EQ(tagger(row.text), row.expected) << row.text;
}

TEST(TnWordTaggers, WhitelistAndInitials) {
  checkRows(whitelist::parse, {{"Dr.", "doctor"},
                               {"  Dr.  ", "doctor"},
                               {"dr.", std::nullopt},
                               {"DR.", std::nullopt},
                               {"e.g.", "for example"},
                               {"U.S.A.", "USA"},
                               {" U.S.A. ", "USA"},
                               {"U. S.", "US"},
                               {"J.K", "JK"},
                               {"u.s.a.", std::nullopt},
                               {"U.s.A.", std::nullopt},
                               {"Ph.D.", std::nullopt},
                               {"A.", std::nullopt},
                               {"401(k)", "four oh one k"},
                               {"tv", "TV"}});
}

TEST(TnWordTaggers, Word) {
  checkRows(word::parse, {{"AT&T", "AT and T"},
                          {"a+b", "a plus b"},
                          {"#1", "hash one"},
                          {"50%", "five zero percent"},
                          {"$", "dollar"},
                          {"abc123", "abc one two three"},
                          {"iPhone15", "iPhone one five"},
                          {"myApp15", "myApp one five"},
                          {"ABC123", std::nullopt},
                          {"R2D2", std::nullopt},
                          {"hello", std::nullopt},
                          {"42", std::nullopt},
                          {"and/or", std::nullopt},
                          {"AND/OR", std::nullopt},
                          {"e-mail", std::nullopt},
                          {"a b", std::nullopt},
                          {"\xE2\x82\xAC" "5", "euro five"},
                          {"caf\xC3\xA9" "1", std::nullopt}});
}

TEST(TnCardinal, Readings) {
  checkRows(cardinal::parse, {{"1234", "one thousand two hundred and thirty four"},
                              {"12345", "one two three four five"},
                              {"12,345", "twelve thousand three hundred and forty five"},
                              {"-12345", "minus twelve thousand three hundred and forty five"},
                              {"01", "zero one"},
                              {"0", "zero"},
                              {"-0", "minus zero"},
                              {"0,1", "one"},
                              {"1,2,3", "one hundred and twenty three"},
                              {",5", "five"},
                              {"5,", "five"},
                              {"-", std::nullopt},
                              {"-,", std::nullopt},
                              {",", std::nullopt},
                              {"- 5", std::nullopt},
                              {"+5", std::nullopt},
                              {"5.0", std::nullopt},
                              {"1 000", std::nullopt},
                              {" \t42 ", "forty two"},
                              // No words exist from 10^21 up: declined, never read past the tables.
                              {"1,000,000,000,000,000,000,000", std::nullopt},
                              {"-1000000000000000000000", std::nullopt},
                              {"999,999,999,999,999,999,999",
                               "nine hundred ninety nine quintillion nine hundred ninety nine quadrillion nine "
                               "hundred ninety nine trillion nine hundred ninety nine billion nine hundred "
                               "ninety nine million nine hundred ninety nine thousand nine hundred and ninety "
                               "nine"},
                              {"-340282366920938463463374607431768211456", std::nullopt}});
}

TEST(TnOrdinal, Readings) {
  checkRows(ordinal::parse, {{"21st", "twenty first"},
                             {"22nd", "twenty second"},
                             {"23rd", "twenty third"},
                             {"24th", "twenty fourth"},
                             {"11th", "eleventh"},
                             {"12th", "twelfth"},
                             {"13th", "thirteenth"},
                             {"111th", "one hundred eleventh"},
                             {"112th", "one hundred twelfth"},
                             {"21th", "twenty one th"},
                             {"101th", "one zero one th"},
                             {"112nd", "one one two nd"},
                             {"1ST", std::nullopt},
                             {"1St", std::nullopt},
                             {"1st.", std::nullopt},
                             {"01st", "first"},
                             {"1,000,000th", "one millionth"},
                             {"1000000000000000th", "one quadrillionth"},
                             {"0th", "zeroth"},
                             {"-1st", std::nullopt},
                             {"st", std::nullopt}});
  EXPECT_EQ(ordinal::number_to_ordinal_words(-3), "minus third");
}

TEST(TnRoman, Readings) {
  checkRows(roman::parse, {{"Chapter IV", "Chapter four"},
                           {"part ii", "part two"},
                           {"Section XXI", "Section twenty one"},
                           {"Chapter I", "Chapter one"},
                           {"Henry I", std::nullopt},
                           {"paragraph xlii", "paragraph forty two"},
                           {"CHAPTER IV", "CHAPTER four"},
                           {"Henry VIII", "Henry eighth"},
                           {"Henry viii", "Henry eighth"},
                           {"Henry ViII", "Henry eighth"},
                           {"Louis MCMXCIV", "Louis one thousand nine hundred ninety fourth"},
                           {"Henry V", std::nullopt},
                           {"HENRY VIII", std::nullopt},
                           {"McDonald II", std::nullopt},
                           {"Jo-Ann II", std::nullopt},
                           {"XIV", std::nullopt},
                           {"Chapter IV of", std::nullopt},
                           {"Chapter\tIV", std::nullopt}});
}

TEST(TnDecimalFractionMath, Decimal) {
  checkRows(decimal::parse, {{".5", "point five"},
                             {"-.5", "minus point five"},
                             {"0.5", "zero point five"},
                             {"007.5", "seven point five"},
                             {"5.", std::nullopt},
                             {"1,234.5", std::nullopt},
                             {"3.14.15", std::nullopt},
                             {"5", std::nullopt},
                             {"1.5million", "one point five million"},
                             {"5thousand", "five thousand"},
                             {"million", std::nullopt},
                             {"-3 million", "minus three million"},
                             {"10 K", "ten K"},
                             {"1.5 M", "one point five M"},
                             {"10K", std::nullopt},
                             {"10 k", std::nullopt},
                             {"2.5M", std::nullopt}});
}

TEST(TnDecimalFractionMath, Fraction) {
  checkRows(fraction::parse, {{"1/2", "one half"},
                              {"1 / 2", "one half"},
                              {"1 /2", "one half"},
                              {"1/2nd", "one half"},
                              {"1/0", "one zeroth"},
                              {"0/5", "zero fifths"},
                              {"-1/2", "minus one halves"},
                              {"+1/2", "one half"},
                              {"-2 1/2", "minus two and a half"},
                              {"2 1/2", "two and a half"},
                              {"2 2/4", "two and two quarters"},
                              {"3 1/4", "three and one quarter"},
                              {"7/1", "seven over one"},
                              {"3/22", "three twenty seconds"},
                              {"1/2/3", std::nullopt},
                              {"1/x", std::nullopt},
                              {"a/b", std::nullopt},
                              {"1 1/2 cups", std::nullopt},
                              {"1.5/2", std::nullopt},
                              {"two 1/2", std::nullopt}});
}

TEST(TnDecimalFractionMath, Math) {
  checkRows(math::parse, {{"2+2=4", "two plus two equals four"},
                          {"x = 5", "x equals five"},
                          {"10/2=5", "ten divided by two equals five"},
                          {"-1+3=2", "minus one plus three equals two"},
                          {"E=mc", "E equals mc"},
                          {"a==b", "a equals equals b"},
                          {"x=-5", "x equals minus five"},
                          {"2+2", std::nullopt},
                          {"2^3=8", std::nullopt},
                          {"1.5+1.5=3", std::nullopt},
                          {"x2=4", std::nullopt},
                          {"5 \xC3\x97 3 = 15", std::nullopt}});
}

}  // namespace
}  // namespace textnorm::tn::en
