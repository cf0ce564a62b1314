#include "textnorm/src/lib/tn_normalize.h"

#include <gtest/gtest.h>

#include "textnorm/include/textnorm.h"

namespace textnorm {
namespace {

std::string viaInterface(char* result) {
  std::string out = result ? result : "<null>";
  nemo_free_string(result);
  return out;
}

TEST(TnExpression, CascadeReadsWholeExpressions) {
  const struct {
    std::string text;
    std::string expected;
  } rows[] = {
      {"  U.S.A.  ", "USA"},
      {"e.g.", "for example"},
      {"12345", "one two three four five"},
      {"1,2,3", "one hundred and twenty three"},
      {"- 5", "- 5"},
      {"21th", "twenty one th"},
      {"101th", "one zero one th"},
      {"1ST", "1ST"},
      {"Henry ViII", "Henry eighth"},
      {"Chapter\tIV", "Chapter\tIV"},
      {"1/0", "one zeroth"},
      {"-1/2", "minus one halves"},
      {"2 2/4", "two and two quarters"},
      {"a==b", "a equals equals b"},
      {"x=-5", "x equals minus five"},
      {"3.14", "three point one four"},
      // The word tagger reads sentence spans only.
      {"AT&T", "AT&T"},
      {"abc123", "abc123"},
      {"  hello  ", "hello"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(tn_normalize(row.text), row.expected) << row.text;
    EXPECT_EQ(viaInterface(nemo_tn_normalize(row.text.c_str())), row.expected) << row.text;
  }
}

TEST(TnExpression, AmountsDatesAndTimesThroughTheInterface) {
  const struct {
    std::string text;
    std::string expected;
  } rows[] = {
      {"US$5", "five us dollars"},
      {"$150 million", "one hundred fifty million dollars"},
      {"$1.505", "one point five zero five dollars"},
      {"$15/hr", "fifteen dollars per hour"},
      {"$5 bn", "$5 bn"},
      {"5 m", "five meters"},
      {"5m", "5m"},
      {"1 million km", "one million kilometers"},
      {"2.5-inch", "two point five inch"},
      {"60 km/h", "sixty kilometers per hour"},
      {"100 mg/l", "one hundred milligrams per liter"},
      {"1995 s", "one thousand nine hundred and ninety five seconds"},
      {"Jan. 5, 2020", "january fifth, twenty twenty"},
      {"2020/13/01", "2020/13/01"},
      {"44 b.c.", "forty four BC"},
      {"1066", "ten sixty six"},
      {"2000", "two thousand"},  // no bare year: the cardinal reading
      {"3:00 P.M.", "three PM"},
      {"1:02:03 pm", "one hour two minutes and three seconds PM"},
      {"24:00", "24:00"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(viaInterface(nemo_tn_normalize(row.text.c_str())), row.expected) << row.text;
  }
}

TEST(TnSentence, SpansAndJoining) {
  const auto sentence = [](const std::string& text) { return viaInterface(nemo_tn_normalize_sentence(text.c_str())); };
  EXPECT_EQ(sentence(""), "");
  EXPECT_EQ(sentence(" \t "), "");
  EXPECT_EQ(sentence("``hi''"), "\"hi''");
  EXPECT_EQ(sentence("```"), "\"`");
  EXPECT_EQ(sentence("  hello \t  there!you  "), "hello there! you");
  EXPECT_EQ(sentence("U.S.A."), "USA");
  EXPECT_EQ(tn_normalize_sentence_with_max_span("U.S.A.", 1), "USA.");
  EXPECT_EQ(tn_normalize_sentence_with_max_span("U.S.A.", 0), "USA.");
  EXPECT_EQ(sentence("AT&T and/or abc123"), "AT and T and/or abc one two three");
  EXPECT_EQ(sentence("the myApp15 release"), "the myApp fifteen release");
  EXPECT_EQ(sentence("It costs $5.50 on Jan 5, 2020 at 3:45 pm"),
            "It costs five dollars fifty cents on january fifth, twenty twenty at three forty five PM");
  EXPECT_EQ(sentence("Dr. Smith paid 1,234 on the 21st"),
            "doctor Smith paid one thousand two hundred and thirty four on the twenty first");
}

TEST(TnSentence, PriorityTravelsWithTheResult) {
  EXPECT_EQ(tn_parse_span("Dr.")->priority, 100);
  EXPECT_EQ(tn_parse_span("2+2=4")->priority, 96);
  EXPECT_EQ(tn_parse_span("1/2")->priority, 81);
  EXPECT_EQ(tn_parse_span("21st")->priority, 75);
  EXPECT_EQ(tn_parse_span("1.5")->priority, 73);
  EXPECT_EQ(tn_parse_span("42")->priority, 70);
  EXPECT_EQ(tn_parse_span("abc123")->priority, 65);  // the serial tagger comes before the word tagger
  EXPECT_EQ(tn_parse_span("AT&T")->priority, 60);
  EXPECT_FALSE(tn_parse_span("").has_value());
}

}  // namespace
}  // namespace textnorm

namespace textnorm {
namespace {

TEST(TnExpression, CodesThroughTheInterface) {
  const struct {
    std::string text;
    std::string expected;
  } rows[] = {
      {"mid-1990s", "mid nineteen nineties"},
      {"5+a", "5+a"},
      {"1-2-3", "1-2-3"},
      {"$5-10", "$5-10"},
      {"2X4", "2X4"},
      {"1990-95", "nineteen ninety to ninety five"},
      {"9:00-17:00", "nine o'clock to seventeen o'clock"},
      {"5-10 km", "five to ten kilometers"},
      {"555 - 123 - 4567", "five five five, one two three, four five six seven"},
      {"+1 555 123 4567", "plus one, five five five, one two three, four five six seven"},
      {"1-800-GARDENS", "one, eight hundred, GARDENS"},
      {"1-800-gardens", "1-800-gardens"},
      {"it@example.com", "IT at example dot com"},
      {"mail@localhost", "mail at LOCALHOST"},
      {"TCP/IP", "tcp slash ip"},
      {"a1/b2", "a1/b2"},
      {"example.com.", "example.com."},
      // Serial codes and addresses are read in sentences only.
      {"A-1", "A-1"},
      {"42 Main St, Apt 5", "42 Main St, Apt 5"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(viaInterface(nemo_tn_normalize(row.text.c_str())), row.expected) << row.text;
  }
}

TEST(TnSentence, CodesAndAddresses) {
  const auto sentence = [](const std::string& text) { return viaInterface(nemo_tn_normalize_sentence(text.c_str())); };
  EXPECT_EQ(sentence("A-1"), "A-one");
  EXPECT_EQ(sentence("R2-D2"), "R two-D two");
  EXPECT_EQ(sentence("747-400"), "seven hundred and forty seven - four hundred");  // the range tagger first
  EXPECT_EQ(sentence("1600 Maple Pkwy"), "sixteen hundred Maple Parkway");
  EXPECT_EQ(sentence("I live at 42 Main St, Apt 5"), "I live at forty two Main Street, Apt 5");
  EXPECT_EQ(sentence("Call 555-123-4567 between 9-5 or visit www.example.com today"),
            "Call five five five, one two three, four five six seven between nine - five or visit WWW dot "
            "example dot com today");
}

}  // namespace
}  // namespace textnorm
