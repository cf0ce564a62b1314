#include "kestrelvox/shared/text/string_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrelvox {
namespace {

using StringUtils::levenshteinDistance;

TEST(StringUtils, EmptyStrings) {
  EXPECT_EQ(levenshteinDistance("", ""), 0);
  EXPECT_EQ(levenshteinDistance("", "cat"), 3);
  EXPECT_EQ(levenshteinDistance("cat", ""), 3);
  EXPECT_EQ(levenshteinDistance("", "caf\u00e9"), 4);  // counted in characters, not bytes
}

TEST(StringUtils, Words) {
  EXPECT_EQ(levenshteinDistance("book", "back"), 2);
  EXPECT_EQ(levenshteinDistance("flaw", "lawn"), 2);
  EXPECT_EQ(levenshteinDistance("kitten", "sitting"), 3);
  EXPECT_EQ(levenshteinDistance("Word", "word"), 1);
  EXPECT_EQ(levenshteinDistance("same", "same"), 0);
  EXPECT_EQ(levenshteinDistance(std::string("abc"), std::string("abd")), 1);
}

TEST(StringUtils, CanonicalEquivalenceAndGraphemes) {
  EXPECT_EQ(levenshteinDistance("caf\u00e9", "cafe\u0301"), 0);
  EXPECT_EQ(levenshteinDistance("cafe\u0301", "cafe"), 1);  // the accented letter is one character
  EXPECT_EQ(levenshteinDistance("\u00c9t\u00e9", "\u00e9t\u00e9"), 1);  // case matters
  // A family emoji of several code points is one character.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  EXPECT_EQ(levenshteinDistance(family, ""), 1);
  EXPECT_EQ(levenshteinDistance("a" + family + "b", "ab"), 1);
  EXPECT_EQ(levenshteinDistance("a" + family, "a\U0001F468"), 1);
  // A carriage return and line feed together are one character.
  EXPECT_EQ(levenshteinDistance("a\r\nb", "ab"), 1);
  EXPECT_EQ(levenshteinDistance("a\r\nb", "a\nb"), 1);
  // Compatibility forms are not folded: only canonical equivalence counts.
  EXPECT_EQ(levenshteinDistance("\uFB01", "fi"), 2);
}

TEST(StringUtils, Lists) {
  EXPECT_EQ(levenshteinDistance(std::vector<int>{}, std::vector<int>{}), 0);
  EXPECT_EQ(levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{}), 3);
  EXPECT_EQ(levenshteinDistance(std::vector<int>{1, 2, 3, 4}, std::vector<int>{2, 3, 4, 5}), 2);
  const std::vector<std::string> a = {"the", "quick", "brown", "fox"};
  const std::vector<std::string> b = {"the", "quack", "fox"};
  EXPECT_EQ(levenshteinDistance(a, b), 2);
  // Text elements compare by canonical equivalence, like the string form.
  EXPECT_EQ(levenshteinDistance(std::vector<std::string>{"caf\u00e9"}, std::vector<std::string>{"cafe\u0301"}), 0);
  EXPECT_EQ(levenshteinDistance(std::vector<std::string_view>{"a", "B"}, std::vector<std::string_view>{"a", "b"}), 1);
  // Bytes are bytes.
  EXPECT_EQ(levenshteinDistance(std::vector<char>{'\xc3', '\xa9'}, std::vector<char>{}), 2);
}

TEST(StringUtils, AgreesWithTheFullTable) {
  // Reference: the whole (m + 1) x (n + 1) table, every cell kept.
  auto reference = [](const std::string& a, const std::string& b) {
    std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int>(i);
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= a.size(); ++i)
      for (std::size_t j = 1; j <= b.size(); ++j)
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    return d[a.size()][b.size()];
  };
  unsigned state = 12345;
  auto next = [&] { return (state = state * 1103515245u + 12345u) >> 16; };
  for (int round = 0; round < 300; ++round) {
    std::string a, b;
    for (unsigned k = next() % 12; k > 0; --k) a += static_cast<char>('a' + next() % 4);
    for (unsigned k = next() % 12; k > 0; --k) b += static_cast<char>('a' + next() % 4);
    ASSERT_EQ(levenshteinDistance(a, b), reference(a, b)) << a << " / " << b;
  }
}

}  // namespace
}  // namespace kestrelvox
