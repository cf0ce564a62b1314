#include <gtest/gtest.h>

#include <string>

#include "kestrelvox/tts/shared/english_initialisms.h"

namespace kestrelvox {
namespace {

TEST(EnglishInitialismsTest, Candidates) {
  const struct {
    std::string word;
    bool candidate;
  } cases[] = {
      {"AI", true},    {"US", true},   {"FBI", true},  {"NASA", true},          {"ABCDE", true},
      {"A", false},    {"ABCDEF", false}, {"Ai", false}, {"nasa", false},     {"U.S.", false},
      {"B2B", false},  {"AT&T", false}, {"A B", false}, {"", false},           {"\xC3\x89T\xC3\x89", false},
      {"AB\xCC\x81", false},  // a combining accent on the last letter
      {"\xEF\xBC\xA1\xEF\xBC\xA2", false},  // full-width capitals
  };
  for (const auto& c : cases) EXPECT_EQ(EnglishInitialisms::isCandidate(c.word), c.candidate) << c.word;
}

TEST(EnglishInitialismsTest, LetterNameOverridesAreExactlyTwoWords) {
  const auto& words = EnglishInitialisms::letterNameOverrides();
  EXPECT_EQ(words.size(), 2u);
  EXPECT_EQ(words.count("AI"), 1u);
  EXPECT_EQ(words.count("US"), 1u);
  for (const char* other : {"ai", "Us", "UK", "U.S."}) EXPECT_EQ(words.count(other), 0u) << other;
}

}  // namespace
}  // namespace kestrelvox
