#include "kestrelvox/shared/text/unicode_text.h"

#include <gtest/gtest.h>

namespace kestrelvox {
namespace {

TEST(TextFormat, GraphemesAndNormalization) {
  // e + combining acute, a flag (two regional indicators), a family emoji sequence.
  const std::string text = "e\xCC\x81" "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7" "a";
  EXPECT_EQ(graphemeCount(text), 3u);
  EXPECT_EQ(graphemeClusters(text).front(), "e\xCC\x81");
  EXPECT_EQ(normalizeNFC("e\xCC\x81"), "\xC3\xA9");
  EXPECT_EQ(graphemeCount(""), 0u);
  // Full mapping, no Turkish rule: the dotted capital I keeps its dot.
  EXPECT_EQ(lowercased("\xC3\x80" "B \xC4\xB0"), "\xC3\xA0" "b i\xCC\x87");
}

}  // namespace
}  // namespace kestrelvox
