// The inverse taggers' readings through the library's entry points, where the
// cascades decide which tagger reads a text first.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "textnorm/include/textnorm.h"

namespace {

std::string normalize(const std::string& text) {
  char* result = nemo_normalize(text.c_str());
  std::string out = result ? result : "<null>";
  nemo_free_string(result);
  return out;
}

std::string sentence(const std::string& text) {
  char* result = nemo_normalize_sentence(text.c_str());
  std::string out = result ? result : "<null>";
  nemo_free_string(result);
  return out;
}

struct InterfaceRow {
  std::string text;
  std::string expected;  // the text itself when every tagger declines
};

TEST(ItnThroughInterface, WordNumberAndAmountTaggers) {
  const InterfaceRow rows[] = {
      // whitelist, punctuation, word
      {"doctors", "dr.s"},
      {"Cat Five E", "CAT5e"},
      {"the cat five e", "the cat5e"},  // no whitelist entry: the spelled-code reading
      {"x sextillion", "x1000000000000000000000"},
      {"five!", "5 !"},
      {"zero!", "zero !"},
      {"Question Mark", "?"},
      // ordinal
      {"one two third", "15th"},
      {"a hundredth", "a hundredth"},
      {"one million two hundred thousandth", "1200000th"},
      // decimal and money
      {"two point twenty five", "2.205"},
      {"Five MILLION", "5 MILLION"},
      {"a thousand", "a1000"},  // the word tagger reads it before the decimal tagger declines it
      {"one hundred cents", "$0.100"},
      {"five dollars and ten", "$5.10"},
      {"five yen", "five yen"},
      // measure
      {"five gigabits per second", "5 gbps"},
      {"five kilograms per square meter", "five kilograms per square meter"},
      {"twenty five litres", "twenty five litres"},
      {"Five KILOGRAMS", "5 kg"},
  };
  for (const auto& row : rows) EXPECT_EQ(normalize(row.text), row.expected) << row.text;
}

TEST(ItnThroughInterface, TimeDateTelephoneAndAddressTaggers) {
  const InterfaceRow rows[] = {
      {"two oh fifteen", "201-5"},  // no time: the telephone reading takes the digits
      {"ten thirty", "40"},
      {"ten thirty pm", "10:30 p.m."},
      {"five P M E S T", "05:00 P.M. EST"},
      {"meet me ten to five pm", "meet me 04:50 p.m."},
      {"quarter past thirteen", "13:15"},
      {"quarter to zero", "quarter to zero"},
      {"seven in the morning gmt", "07:00 a.m. gmt"},
      {"the twenty first of March", "21 March"},
      {"march thirty two", "march thirty two"},
      {"may twenty twenty", "may 2020"},
      {"two thousand and", "2000"},  // no year: the cardinal reading drops "and"
      {"five hundred b c", "500BC"},
      {"plus one five five five one two three four five six seven", "+15 551-234567"},
      {"one two three four five six seven eight nine zero one two", "123 4567 8 9012"},
      {"usb forty ninety", "130"},
      {"one dot dot two", "1.2"},
      {"dot at example dot com", "dot @example.com"},
      {"contact us at support dot example dot com for help", "contactus@support.example.com for help"},
      {"b one dot example", "bone.example"},
  };
  for (const auto& row : rows) EXPECT_EQ(normalize(row.text), row.expected) << row.text;
}

TEST(ItnThroughInterface, SentencesWithWordTaggers) {
  nemo_clear_rules();
  // The whitelist takes any span holding one of its inside patterns, so the
  // longest such span is rewritten by it alone and the amount stays spoken.
  EXPECT_EQ(sentence("i paid twenty dollars to the doctor"), "i paid twenty dollars to the dr.");
  EXPECT_EQ(sentence("is it ok question mark"), "is it ok ?");
  EXPECT_EQ(sentence("is it ok Question Mark really"), "is it ok ? really");
  EXPECT_EQ(sentence("it costs five dollars and fifty cents today"), "it costs $5.50 today");
  EXPECT_EQ(sentence("the twenty first runner"), "the 21st runner");
  EXPECT_EQ(sentence("i paid twenty five dollars on may fifth"), "i paid $25 on may 5");
  EXPECT_EQ(sentence("we meet at half past two on the fifth of may"), "we meet at 02:30 on 5 may");
}

TEST(ItnThroughInterface, ProtectSecondKeepsALoneSecond) {
  const auto options = [](const char* text, int protect) {
    char* result = nemo_normalize_sentence_with_options(text, 0, 0, protect);
    std::string out = result;
    nemo_free_string(result);
    return out;
  };
  EXPECT_EQ(options("wait a second", 0), "wait a 2nd");
  EXPECT_EQ(options("wait a second", 1), "wait a second");
  EXPECT_EQ(options("the second place", 0), "the 2nd place");
  EXPECT_EQ(options("Second place", 1), "Second place");
}

}  // namespace
