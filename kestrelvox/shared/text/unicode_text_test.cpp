#include "kestrelvox/shared/text/unicode_text.h"

#include <gtest/gtest.h>

namespace kestrelvox {
namespace {

TEST(UnicodeText, GraphemesAndNormalization) {
  // e + combining acute, a flag (two regional indicators), a family emoji sequence.
  const std::string text = "e\xCC\x81" "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7" "a";
  EXPECT_EQ(graphemeCount(text), 3u);
  EXPECT_EQ(graphemeClusters(text).front(), "e\xCC\x81");
  EXPECT_EQ(normalizeNFC("e\xCC\x81"), "\xC3\xA9");
  // Compatibility forms: full-width "Ａ", the "ﬁ" ligature; NFC keeps them.
  EXPECT_EQ(normalizeNFKC("\xEF\xBC\xA1\xEF\xAC\x81" "e\xCC\x81"), "Afi\xC3\xA9");
  EXPECT_EQ(normalizeNFC("\xEF\xAC\x81"), "\xEF\xAC\x81");
  EXPECT_EQ(graphemeCount(""), 0u);
  // Full mapping, no Turkish rule: the dotted capital I keeps its dot.
  EXPECT_EQ(lowercased("\xC3\x80" "B \xC4\xB0"), "\xC3\xA0" "b i\xCC\x87");
}

TEST(UnicodeText, WhitespaceTrimAndUtf16Length) {
  // No-break space, ideographic space, line separator and a tab around "a b".
  EXPECT_EQ(trimUnicodeWhitespace("\xC2\xA0\xE3\x80\x80 a b\xE2\x80\xA8\t\n"), "a b");
  EXPECT_EQ(trimUnicodeWhitespace(" \xE2\x80\x8B "), "\xE2\x80\x8B") << "a zero-width space is not white space";
  EXPECT_EQ(trimUnicodeWhitespace(" \xFF "), "\xFF") << "an invalid byte is kept";
  EXPECT_EQ(trimUnicodeWhitespace(" \r\n "), "");
  // Spaces and tabs only: line breaks stay.
  EXPECT_EQ(trimSpacesAndTabs("\xC2\xA0\xE3\x80\x80\t a b \t"), "a b");
  EXPECT_EQ(trimSpacesAndTabs(" a\n "), "a\n");
  EXPECT_EQ(trimSpacesAndTabs("\xE2\x80\xA8" "a"), "\xE2\x80\xA8" "a") << "a line separator is not a space";
  EXPECT_EQ(utf16Length("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 5u);  // a, e-acute, euro, one emoji in two units
  EXPECT_EQ(utf16Length(""), 0u);
}

TEST(UnicodeText, Words) {
  using Words = std::vector<std::string>;
  // Runs of spaces, a line break, a no-break space and an ideographic space.
  EXPECT_EQ(unicodeWords("  one  two\nthree\xC2\xA0" "f\xC3\xBCnf\xE3\x80\x80six "),
            (Words{"one", "two", "three", "f\xC3\xBCnf", "six"}));
  EXPECT_EQ(unicodeWords(" \t\n"), Words{});
  EXPECT_EQ(unicodeWords("\xFF a"), (Words{"\xFF", "a"})) << "an invalid byte is part of a word";
}

TEST(UnicodeText, CanonicalEquality) {
  EXPECT_TRUE(canonicallyEqual("caf\xC3\xA9", "cafe\xCC\x81"));
  EXPECT_FALSE(canonicallyEqual("Caf\xC3\xA9", "caf\xC3\xA9")) << "case matters";
  EXPECT_FALSE(canonicallyEqual("ab", "ba"));
}

}  // namespace
}  // namespace kestrelvox
