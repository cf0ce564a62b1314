#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/shared/phoneme_chunker.h"

namespace kestrelvox {
namespace {

using Pieces = std::vector<std::string>;

Pieces chunk(const std::string& text, int maxLength,
             const std::unordered_set<std::string>& boundaries = PhonemeChunker::defaultBoundaryPunctuation()) {
  return PhonemeChunker::chunk(text, maxLength, boundaries);
}

TEST(PhonemeChunkerTest, Cases) {
  const struct {
    std::string text;
    int maxLength;
    Pieces expected;
  } cases[] = {
      {"", 10, {}},
      {" \t\n ", 10, {}},
      {" \t\n  \n \t  \n ", 3, {}},
      {"  abcdefghij  ", 14, {"abcdefghij"}},
      {"abcdefghij", 10, {"abcdefghij"}},
      // The blank after the comma is the boundary nearest the window's end.
      {"abc, defghijklm", 10, {"abc,", "defghijklm"}},
      {"abcdefghijklmnopqrstuvwxy", 10, {"abcdefghij", "klmnopqrst", "uvwxy"}},
      // A boundary in the window's first position is never the cut.
      {",abcdefghijklm", 5, {",abcd", "efghi", "jklm"}},
      {"   ab cd ef gh", 5, {"ab", "cd", "ef gh"}},
      {"ab    cd    ef", 4, {"ab", "cd", "ef"}},
      // An ellipsis and an em dash are one character each and boundaries; a hyphen is not.
      {"ab\u2026cdefgh", 4, {"ab\u2026", "cdef", "gh"}},
      {"ab\u2014cdefgh", 4, {"ab\u2014", "cdef", "gh"}},
      {"ab-cdefgh", 4, {"ab-c", "defg", "h"}},
      // Combining marks stay with their letter.
      {"e\u0301e\u0301e\u0301e\u0301", 3, {"e\u0301e\u0301e\u0301", "e\u0301"}},
      // Below 1 counts as 1 instead of never advancing.
      {"abc", 0, {"a", "b", "c"}},
      {"a b", -5, {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk(c.text, c.maxLength), c.expected) << c.text << " / " << c.maxLength;
}

TEST(PhonemeChunkerTest, AnEmptyBoundarySetCutsAtWhiteSpaceOrHard) {
  EXPECT_EQ(chunk("ab,cd ef,gh", 4, {}), (Pieces{"ab,c", "d", "ef,g", "h"}));
  EXPECT_EQ(chunk("ab,cd ef,gh", 4), (Pieces{"ab,", "cd", "ef,", "gh"}));
}

// Every piece non-empty, trimmed and short enough, and the pieces with the
// white space dropped between them give the text back.
TEST(PhonemeChunkerTest, PiecesRebuildRandomTexts) {
  const std::vector<std::string> alphabet{"a", "b", "ə", "ʃ", " ", " ", "\n", "\t", ",", ".", "?", "\u2026",
                                          "\u2014", "-", "e\u0301", "\U0001F600", "\u3000", "\u00A0"};
  std::mt19937 random(20240611);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int length = std::uniform_int_distribution<int>(0, 60)(random);
    for (int i = 0; i < length; ++i) {
      text += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    }
    const int maxLength = std::uniform_int_distribution<int>(1, 20)(random);
    const Pieces pieces = chunk(text, maxLength);

    const std::vector<std::string> clusters = graphemeClusters(text);
    const auto isSpace = [](const std::string& cluster) {
      return isUnicodeWhitespace(unicodeScalars(cluster).front());
    };
    std::size_t next = 0;
    for (const std::string& piece : pieces) {
      const std::vector<std::string> own = graphemeClusters(piece);
      ASSERT_FALSE(own.empty()) << text;
      EXPECT_LE(own.size(), static_cast<std::size_t>(maxLength)) << text;
      EXPECT_FALSE(isSpace(own.front())) << text;
      EXPECT_FALSE(isSpace(own.back())) << text;
      while (next < clusters.size() && isSpace(clusters[next])) ++next;
      std::string original;
      while (next < clusters.size() && original.size() < piece.size()) original += clusters[next++];
      ASSERT_EQ(original, piece) << "in " << text << " with " << maxLength;
    }
    for (; next < clusters.size(); ++next) EXPECT_TRUE(isSpace(clusters[next])) << text;
  }
}

}  // namespace
}  // namespace kestrelvox
