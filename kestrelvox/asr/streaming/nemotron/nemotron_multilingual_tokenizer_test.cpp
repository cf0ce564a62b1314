#include "kestrelvox/asr/streaming/nemotron/nemotron_multilingual_tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "platform/sys/json_text.h"
#include "test_support/base/temporary_directory.h"

namespace kestrelvox {
namespace {

const std::string kTokenizerMark = "\xE2\x96\x81";

// Tags: 1 <de>, 2 <en>, 3 <fr>, 4 "<>", 5 "xx", 6 (no piece). Id 20 holds
// <en> without being a tag.
NemotronMultilingualTokenizer makeTokenizer(const test_support::TemporaryDirectory& folder) {
  const nlohmann::json vocabulary = {{"1", "<de>"},
                                     {"2", "<en>"},
                                     {"3", "<fr>"},
                                     {"4", "<>"},
                                     {"5", "xx"},
                                     {"10", kTokenizerMark + "Guten"},
                                     {"11", kTokenizerMark + "Tag"},
                                     {"12", kTokenizerMark + "a"},
                                     {"13", kTokenizerMark},
                                     {"14", "b"},
                                     {"15", "\n" + kTokenizerMark + "line"},
                                     {"16", "\t"},
                                     {"20", "<en>"},
                                     {"21", "<"},
                                     {"22", "de>"}};
  const auto path = folder / "tokenizer.json";
  std::ofstream(path) << platform::sys::dumpJson(vocabulary);
  return NemotronMultilingualTokenizer(path, {1, 2, 3, 4, 5, 6});
}

TEST(NemotronMultilingualTokenizer, DecodesTextWithoutTagsAndReportsTheFirstTagWithAPiece) {
  test_support::TemporaryDirectory folder;
  const NemotronMultilingualTokenizer tokenizer = makeTokenizer(folder);
  struct Case {
    std::vector<std::int64_t> ids;
    std::string text;
    std::optional<std::string> language;
  };
  const std::vector<Case> cases = {
      {{}, "", std::nullopt},
      {{1, 10, 11}, "Guten Tag", "de"},
      {{1, 10, 2, 11}, "Guten Tag", "de"},
      {{6, 10, 3, 11}, "Guten Tag", "fr"},   // a tag without a piece detects nothing
      {{4, 10}, "Guten", ""},                // present, empty
      {{5, 11}, "Tag", "xx"},                // no brackets: taken whole
      {{20, 11}, "<en> Tag", std::nullopt},  // <en> that is no tag stays text
      {{12, 13, 13, 14}, "a b", std::nullopt},
      {{15, 11}, "\n line Tag", std::nullopt},  // a leading line break is kept
      {{16, 10, 16}, "Guten", std::nullopt},    // tabs trimmed at the ends
      {{21, 22}, "<de>", std::nullopt},         // pieces are never parsed for tags
      {{99, 10, 100}, "Guten", std::nullopt},
  };
  for (const Case& test : cases) {
    const NemotronMultilingualDecoded decoded = tokenizer.decode(test.ids);
    EXPECT_EQ(decoded.text, test.text) << ::testing::PrintToString(test.ids);
    EXPECT_EQ(decoded.detectedLanguage, test.language) << ::testing::PrintToString(test.ids);
  }
}

TEST(NemotronMultilingualTokenizer, GivesRawPiecesAndFindsTagIdsByExactCode) {
  test_support::TemporaryDirectory folder;
  const NemotronMultilingualTokenizer tokenizer = makeTokenizer(folder);
  ASSERT_NE(tokenizer.rawToken(1), nullptr);
  EXPECT_EQ(*tokenizer.rawToken(1), "<de>");
  EXPECT_EQ(*tokenizer.rawToken(10), kTokenizerMark + "Guten");
  EXPECT_EQ(tokenizer.rawToken(6), nullptr);

  EXPECT_EQ(tokenizer.langTagTokenId("de"), 1);
  EXPECT_EQ(tokenizer.langTagTokenId("DE"), std::nullopt);
  EXPECT_EQ(tokenizer.langTagTokenId("en"), 2);  // the tag, not id 20
  EXPECT_EQ(tokenizer.langTagTokenId(""), 4);
  EXPECT_EQ(tokenizer.langTagTokenId("xx"), std::nullopt);
  EXPECT_EQ(NemotronMultilingualTokenizer(Tokenizer({{1, "<de>"}}), {}).langTagTokenId("de"), std::nullopt);

  EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets("<>"), "");
  EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets("<"), "<");
  EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets("<de"), "<de");
  EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets("<pt-BR>"), "pt-BR");
}

TEST(NemotronMultilingualTokenizer, PassesTheBaseTokenizersErrorsOn) {
  test_support::TemporaryDirectory folder;
  EXPECT_THROW(NemotronMultilingualTokenizer(folder / "tokenizer.json", {}), std::filesystem::filesystem_error);
  std::ofstream(folder / "broken.json") << "{\"1\": ";
  EXPECT_THROW(NemotronMultilingualTokenizer(folder / "broken.json", {}), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace kestrelvox
