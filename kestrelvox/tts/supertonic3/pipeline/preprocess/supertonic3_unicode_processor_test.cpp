#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/supertonic3/pipeline/preprocess/supertonic3_unicode_processor.h"
#include "kestrelvox/tts/supertonic3/supertonic3_error.h"

namespace kestrelvox {
namespace {

// Scalar v has id v + 1000, for scalars below `size`.
Supertonic3UnicodeProcessor processor(std::size_t size = 0x400) {
  std::vector<std::int64_t> indexer(size);
  std::iota(indexer.begin(), indexer.end(), 1000);
  return Supertonic3UnicodeProcessor(std::move(indexer));
}

TEST(Supertonic3UnicodeProcessorTest, Preprocess) {
  const struct {
    std::string text;
    std::string lang;
    std::string expected;
  } cases[] = {
      {"Hello world", "en", "<en>Hello world.</en>"},
      {"Already done!", "en", "<en>Already done!</en>"},
      {"Wait\u2026", "en", "<en>Wait...</en>"},
      {"caf\u00E9", "fr", "<fr>cafe\u0301.</fr>"},
      {"I \u2665 you \U0001F600 \u2606 so \u00A9 much", "en", "<en>I you so much.</en>"},
      {"Fruit, e.g., apples", "en", "<en>Fruit, for example, apples.</en>"},
      {"That is, i.e., this", "en", "<en>That is, that is, this.</en>"},
      {"a , b . c ! d ? e ; f : g ' h", "en", "<en>a, b. c! d? e; f: g' h.</en>"},
      {"It'''s", "en", "<en>It's.</en>"},
      {"Say \"\"\"hi\"\"", "en", "<en>Say \"hi\"</en>"},
      {"\u201Cquoted\u201D \u2018single\u2019", "en", "<en>\"quoted\"'single'</en>"},  // the space before an apostrophe goes
      {"a\u2013b\u2014c_d[e]f|g/h#i\u2192j", "en", "<en>a-b-c d e f g h i j.</en>"},
      {"mail@host", "en", "<en>mail at host.</en>"},
      {"  two\n\n lines\t here  ", "en", "<en>two lines here.</en>"},
      {"\U0001F600\U0001F680", "en", "<en></en>"},
      {"", "ko", "<ko></ko>"},
      {"\uFF21", "en", "<en>A.</en>"},  // full-width letter, compatibility-decomposed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(c.text, c.lang), c.expected) << c.text;
  }
}

TEST(Supertonic3UnicodeProcessorTest, EncodesScalars) {
  const auto encoded = processor().encode({"Hello world"}, {"en"});
  ASSERT_EQ(encoded.ids.size(), 1u);
  ASSERT_EQ(encoded.mask.size(), 1u);
  const auto& row = encoded.ids[0];
  const auto& mask = encoded.mask[0];
  ASSERT_EQ(row.size(), 128u);
  ASSERT_EQ(mask.size(), 128u);
  const std::u32string expected = unicodeScalars("<en>Hello world.</en>");
  ASSERT_EQ(expected.size(), 21u);
  for (std::size_t i = 0; i < 128; ++i) {
    EXPECT_EQ(row[i], i < 21 ? static_cast<std::int64_t>(expected[i]) + 1000 : 0) << i;
    EXPECT_EQ(mask[i], i < 21 ? 1.0f : 0.0f) << i;
  }

  // The decomposed é: its base letter and the combining accent, each with its id.
  const auto accent = processor().encode({"\u00E9"}, {"fr"});
  EXPECT_EQ(accent.ids[0][4], 'e' + 1000);
  EXPECT_EQ(accent.ids[0][5], 0x301 + 1000);

  // Emoji only: the two tags alone, still encoded.
  const auto tags = processor().encode({"\U0001F600"}, {"en"});
  EXPECT_EQ(std::accumulate(tags.mask[0].begin(), tags.mask[0].end(), 0.0f), 9.0f);
}

TEST(Supertonic3UnicodeProcessorTest, TableEndsAndLongTexts) {
  // Scalars at and beyond the table's end: "<en>" + 'z' (0x7A) + ...
  const auto small = processor(0x7A).encode({"y z"}, {"en"});
  EXPECT_EQ(small.ids[0][4], 'y' + 1000);
  EXPECT_EQ(small.ids[0][6], -1);

  // 140 scalars: the row is full, the closing tag lost.
  const std::string text(140 - 10, 'a');
  const auto full = processor().encode({text}, {"en"});
  for (std::size_t i = 0; i < 128; ++i) {
    EXPECT_NE(full.ids[0][i], 0) << i;
    EXPECT_EQ(full.mask[0][i], 1.0f) << i;
  }

  const auto two = processor().encode({"a", "b"}, {"en", "ja"});
  EXPECT_EQ(two.ids.size(), 2u);
  EXPECT_EQ(two.ids[1][1], 'j' + 1000);
}

TEST(Supertonic3UnicodeProcessorTest, UnsupportedLanguages) {
  for (const char* code : {"EN", "xx", ""}) {
    try {
      processor().encode({"Hello"}, {code});
      ADD_FAILURE() << code;
    } catch (const Supertonic3Error& error) {
      EXPECT_EQ(error.kind(), Supertonic3Error::Kind::unsupportedLanguage);
      EXPECT_EQ(error.text(), code);
    }
  }
  EXPECT_THROW(processor().encode({"a"}, {}), std::invalid_argument);
}

TEST(Supertonic3UnicodeProcessorTest, Mask) {
  EXPECT_EQ(Supertonic3UnicodeProcessor::mask({2, 5, 0}, 3),
            (std::vector<std::vector<float>>{{1, 1, 0}, {1, 1, 1}, {0, 0, 0}}));
}

}  // namespace
}  // namespace kestrelvox
