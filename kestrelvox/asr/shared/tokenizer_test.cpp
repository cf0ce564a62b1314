#include "kestrelvox/asr/shared/tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "platform/sys/json_text.h"
#include "test_support/base/temporary_directory.h"

namespace kestrelvox {
namespace {

const std::string kMark = "\xE2\x96\x81";

std::filesystem::path writeVocabulary(const test_support::TemporaryDirectory& folder, const std::string& json) {
  const auto path = folder / "vocab.json";
  std::ofstream(path) << json;
  return path;
}

TEST(Tokenizer, DecodesJoinedPiecesWithMarksAsSpacesTrimmedAtTheEnds) {
  test_support::TemporaryDirectory folder;
  const nlohmann::json vocabulary = {{"1", kMark + "hello"},
                                     {"2", kMark + "world"},
                                     {"3", kMark},
                                     {"4", "x" + kMark},
                                     {"5", kMark + "line\n"},
                                     {"6", kMark + "tab\t"},
                                     // U+3000 and U+00A0 are space separators, U+2028 is not.
                                     {"8",
                                      "\xE3\x80\x80"
                                      "wide\xC2\xA0"},
                                     {"9", "sep\xE2\x80\xA8"}};
  const Tokenizer tokenizer(writeVocabulary(folder, platform::sys::dumpJson(vocabulary)));

  struct Case {
    std::vector<std::int64_t> ids;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{1, 2}, "hello world"},
      {{3, 1, 3}, "hello"},         // a lone marker at either end is trimmed
      {{1, 3, 2}, "hello  world"},  // inside, it stays
      {{4, 2}, "x  world"},         // marker then marker: a double space
      {{99, 100}, ""},              // unknown ids leave no trace
      {{1, 99, 2}, "hello world"},
      {{1, 5}, "hello line\n"},  // a trailing line break stays
      {{1, 6}, "hello tab"},     // a trailing tab goes
      {{8}, "wide"},
      {{9}, "sep\xE2\x80\xA8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokenizer.decode(c.ids), c.text) << ::testing::PrintToString(c.ids);
    const std::vector<int> narrow(c.ids.begin(), c.ids.end());
    EXPECT_EQ(tokenizer.decode(narrow), c.text);
  }
  ASSERT_NE(tokenizer.piece(1), nullptr);
  EXPECT_EQ(*tokenizer.piece(1), kMark + "hello");  // raw, marker kept
  EXPECT_EQ(tokenizer.rawToken(3), tokenizer.piece(3));
  EXPECT_EQ(tokenizer.piece(7), nullptr);
}

TEST(Tokenizer, ReadsDecimalIdsWithAnOptionalSignAndSkipsOtherNames) {
  test_support::TemporaryDirectory folder;
  const Tokenizer tokenizer(writeVocabulary(folder, R"({
    "7": "a", "+7": "b", "07": "c", "-1": "minus", "-9223372036854775808": "lowest",
    "seven": "x", "": "x", "+": "x", "-": "x", "+-3": "x", " 5": "x", "5 ": "x", "1e3": "x",
    "9223372036854775808": "x"})"));

  const Tokenizer::Vocabulary& vocabulary = tokenizer.vocabulary();
  EXPECT_EQ(vocabulary.size(), 3u);
  ASSERT_NE(tokenizer.piece(7), nullptr);
  EXPECT_TRUE(*tokenizer.piece(7) == "a" || *tokenizer.piece(7) == "b" || *tokenizer.piece(7) == "c");
  ASSERT_NE(tokenizer.piece(-1), nullptr);
  EXPECT_EQ(*tokenizer.piece(-1), "minus");
  ASSERT_NE(tokenizer.piece(INT64_MIN), nullptr);
  EXPECT_EQ(*tokenizer.piece(INT64_MIN), "lowest");

  const Tokenizer none(writeVocabulary(folder, R"({"one": "x"})"));
  EXPECT_TRUE(none.vocabulary().empty());
  EXPECT_EQ(none.decode(std::vector<std::int64_t>{1, 2}), "");
}

TEST(Tokenizer, RefusesFilesItCannotRead) {
  test_support::TemporaryDirectory folder;
  const auto failure = [&](const std::string& json) -> std::string {
    try {
      Tokenizer tokenizer(writeVocabulary(folder, json));
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
      return error.what();
    }
    return "";
  };
  const std::string path = (folder / "vocab.json").string();
  for (const std::string json : {R"(["a", "b"])", R"({"1": "a", "2": 3})", "17", R"("text")"}) {
    const std::string message = failure(json);
    EXPECT_NE(message.find(path), std::string::npos) << json << ": " << message;
  }
  EXPECT_THROW(Tokenizer(writeVocabulary(folder, "{\"1\": ")), nlohmann::json::parse_error);
  EXPECT_THROW(Tokenizer(folder / "missing.json"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace kestrelvox
