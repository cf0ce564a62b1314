#include "textnorm/src/text/utf8.h"

#include <gtest/gtest.h>

namespace textnorm::text {
namespace {

TEST(Utf8, Validity) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xC3\x28", false},             // bad continuation
      {"\x80", false},                 // lone continuation
      {"\xC0\x80", false},             // overlong NUL
      {"\xE0\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"ok\xE2\x82", false},           // cut at the end
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, TrimAndSplitUseWhiteSpaceProperty) {
  EXPECT_EQ(trim("\xC2\xA0\t a b \xE3\x80\x80\n"), "a b");
  EXPECT_EQ(trim(" \xE2\x82"), "\xE2\x82");  // an invalid byte is never white space
  EXPECT_EQ(trim("   "), "");
  const std::vector<std::string_view> words{"one", "two", "three"};
  EXPECT_EQ(splitWhiteSpace("  one\xE2\x80\x83two \t three "), words);
  EXPECT_TRUE(splitWhiteSpace(" \n ").empty());
}

TEST(Utf8, SplittingAndStripping) {
  const std::vector<std::string_view> pieces{"1", "", "2", "dot "};
  EXPECT_EQ(splitAt("1 dot  dot 2 dot dot ", " dot "), pieces);
  EXPECT_EQ(splitAt("", "-"), std::vector<std::string_view>{""});
  EXPECT_EQ(trimEnd("  a b \t\xC2\xA0"), "  a b");
  EXPECT_EQ(without("1,2,,3", ','), "123");
  EXPECT_EQ(stripTrailingRepeats("5 cents cents", " cents"), "5");
  EXPECT_EQ(stripLeadingRepeats("and and x", "and "), "x");
}

TEST(Utf8, CaseMappingChangesByteLengths) {
  EXPECT_EQ(toLower("ABC \xC4\xB0 \xE2\x84\xAA"), "abc i\xCC\x87 k");
  EXPECT_EQ(toUpper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_TRUE(isUppercase(U'\u00C9'));
  EXPECT_FALSE(isUppercase(U'7'));
}

TEST(Utf8, LoweredPositionsMapToTypedCharacters) {
  // U+0130 grows from two bytes to three, the Kelvin sign shrinks to one.
  const std::string typed = "\xC4\xB0x \xE2\x84\xAAy";
  const LoweredText lowered = lowerWithOrigins(typed);
  EXPECT_EQ(lowered.lower, "i\xCC\x87x ky");
  const std::size_t x = lowered.lower.find('x');
  EXPECT_EQ(typed.substr(lowered.typedPosition(x)), "x \xE2\x84\xAAy");
  const std::size_t y = lowered.lower.find('y');
  EXPECT_EQ(typed.substr(lowered.typedPosition(y)), "y");
  EXPECT_EQ(lowered.typedPosition(1), 0u);  // inside the dotted i: its character's start
  EXPECT_EQ(lowered.typedPosition(lowered.lower.size()), typed.size());
}

}  // namespace
}  // namespace textnorm::text
