#include "textnorm/src/lib/itn_normalize.h"

#include <gtest/gtest.h>

#include "textnorm/src/custom_rules/custom_rules.h"

namespace textnorm {
namespace {

class WithRules : public ::testing::Test {
 protected:
  void SetUp() override {
    custom_rules::clear_rules();
    custom_rules::add_rule("new york", "NY");
    custom_rules::add_rule("new york city", "NYC");
    custom_rules::add_rule("ok", "OK");
  }
  void TearDown() override { custom_rules::clear_rules(); }
};

std::string sentence(std::string_view text, std::size_t span = 16, bool aviation = false, bool protect = false) {
  return normalize_sentence_inner(text, span, aviation, protect);
}

TEST_F(WithRules, SentenceEdgeCases) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"I  love\tNew York!", "I love NY!"},
      {"new york city hall", "NYC hall"},
      {"ok!ok", "OK! OK"},
      {"(ok)", "(OK)"},
      {"ok.", "OK."},
      {"", ""},
      {" \t\n ", ""},
      {"wow\xE2\x80\x93great", "wow\xE2\x80\x93 great"},
      {"wow!great", "wow! great"},
      {"i have twenty five apples", "i have 25 apples"},
  };
  for (const auto& c : cases) EXPECT_EQ(sentence(c.text), c.expected) << c.text;
}

TEST_F(WithRules, WindowOfOneOffersSingleTokens) {
  EXPECT_EQ(sentence("new york city", 1), "new york city");
  EXPECT_EQ(sentence("new york city ok", 0), "new york city OK");  // 0 counts as 1
  EXPECT_EQ(sentence("new york city", 2), "NY city");
}

TEST_F(WithRules, EmptyOrIdentityWrittenFormsNeverChangeASentence) {
  custom_rules::add_rule("hello", "");
  custom_rules::add_rule("world", "world");
  custom_rules::add_rule("there", "   ");
  EXPECT_EQ(sentence("hello there world"), "hello there world");
  // The expression cascade takes them as they are.
  EXPECT_EQ(normalize_inner("hello"), "");
  EXPECT_EQ(normalize_inner("there"), "   ");
}

TEST_F(WithRules, EmptyKeyFiresForBlankExpressionsOnly) {
  custom_rules::add_rule("", "EMPTY");
  EXPECT_EQ(normalize_inner("  "), "EMPTY");
  EXPECT_EQ(sentence("  "), "");
}

TEST_F(WithRules, RulesWinOverBuiltInReadings) {
  custom_rules::add_rule("one hundred", "a hundred");
  EXPECT_EQ(normalize_inner("  One Hundred "), "a hundred");
  EXPECT_EQ(sentence("one hundred apples"), "a hundred apples");
}

TEST(ItnExpression, TrimsAndReadsOnlyWholeExpressions) {
  EXPECT_EQ(normalize_inner("  one hundred  "), "100");
  EXPECT_EQ(normalize_inner("  hello world  "), "hello world");
  EXPECT_EQ(normalize_inner("we have many apples"), "we have many apples");
  EXPECT_EQ(normalize_inner(""), "");
}

TEST(ItnSentence, CardinalReadingDependsOnOptions) {
  // Without aviation, spans of five or more words are never read as plain
  // cardinals; shorter spans inside them still are.
  EXPECT_EQ(sentence("one two three four five"), "1234 5");
  EXPECT_EQ(sentence("seven forty seven"), "07:47");  // the time tagger comes first
  EXPECT_EQ(sentence("seven forty seven", 16, true), "747");
  EXPECT_EQ(sentence("one two three four five", 16, true), "12345");
  EXPECT_EQ(sentence("a b c twenty five"), "a b c 25");
}

}  // namespace
}  // namespace textnorm
