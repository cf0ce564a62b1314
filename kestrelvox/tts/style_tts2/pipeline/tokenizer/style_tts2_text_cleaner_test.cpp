#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrelvox/tts/style_tts2/pipeline/tokenizer/style_tts2_text_cleaner.h"

namespace kestrelvox {
namespace {

namespace cleaner = StyleTTS2TextCleaner;
using Ids = std::vector<std::int32_t>;

TEST(StyleTTS2TextCleanerTest, Table) {
  EXPECT_EQ(cleaner::vocabularySize(), 177u);
  EXPECT_EQ(cleaner::dictionary().size(), 177u);
  const struct {
    std::string symbol;
    std::int32_t id;
  } cases[] = {
      {"$", 0},       {";", 1},         {" ", 16},       {"A", 17},      {"Z", 42},      {"a", 43},
      {"z", 68},      {"\u0251", 69},   {"\u00E7", 78},  {"\u0259", 83}, {"\u02C8", 156}, {"\u2193", 169},
      {"'\u0329", 174}, {"'", 175},     {"\u1D7B", 176},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleaner::dictionary().at(c.symbol), c.id) << c.symbol;
    EXPECT_EQ(cleaner::symbols()[static_cast<std::size_t>(c.id)], c.symbol) << c.id;
  }
}

TEST(StyleTTS2TextCleanerTest, Encoding) {
  const struct {
    std::string text;
    bool pad;
    Ids ids;
  } cases[] = {
      {"", true, {0}},
      {"", false, {}},
      {"h\u0259", true, {0, 50, 83}},
      {"'\u0329", false, {174}},
      {"n\u0329a", false, {43}},   // a syllabic n is one character outside the table
      {"c\u0327", false, {78}},    // canonically equal to the table's ç
      {"a1&2\u2019b", false, {43, 44}},  // digits, "&" and the typographic apostrophe are dropped
      {"Hi, \u201Cyou\u201D\u2026", false, {24, 51, 3, 16, 14, 67, 57, 63, 15, 10}},
      {"\u0915", true, {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(cleaner::encode(c.text, c.pad), c.ids) << c.text;
}

}  // namespace
}  // namespace kestrelvox
