#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/tts/lux_tts/lux_tts_error.h"
#include "kestrelvox/tts/lux_tts/lux_tts_tokenizer.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/base/thrown.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;

LuxTtsTokenizer tokenizerOf(const test_support::TemporaryDirectory& folder, const std::string& content) {
  const fs::path file = folder / "tokens.txt";
  test_support::writeTextFile(file, content);
  return LuxTtsTokenizer(file);
}

TEST(LuxTtsTokenizerTest, FileContents) {
  test_support::TemporaryDirectory folder;
  const struct {
    const char* name;
    std::string content;
    std::optional<std::string> error;  // none: the file parses
    std::string token = "_";
    std::int32_t id = 0;
  } table[] = {
      {"schwa", "_\t0\n\u0259\t12\n", std::nullopt, "\u0259", 12},
      {"blanks inside a token", "_\t0\na b\t3\n", std::nullopt, "a b", 3},
      {"empty lines and a sign", "\n_\t+0\n\nx\t-7\n\n", std::nullopt, "x", -7},
      {"a TAB inside the id part", "_\t0\na\t\t1\n", "malformed tokens.txt line: a\t\t1"},
      {"a blank instead of the TAB", "_\t0\na 1\n", "malformed tokens.txt line: a 1"},
      {"nothing after the TAB", "_\t0\na\t\n", "malformed tokens.txt line: a\t"},
      {"a blank after the id", "_\t0\na\t1 \n", "malformed tokens.txt line: a\t1 "},
      {"a sign alone", "_\t0\na\t+\n", "malformed tokens.txt line: a\t+"},
      {"two signs", "_\t0\na\t+-1\n", "malformed tokens.txt line: a\t+-1"},
      {"an id beyond 32 bits", "_\t0\na\t2147483648\n", "malformed tokens.txt line: a\t2147483648"},
      {"CRLF lines", "_\t0\r\na\t1\r\n", "malformed tokens.txt line: _\t0\r\na\t1\r\n"},
      {"a duplicate", "_\t0\na\t1\na\t2\n", "duplicate token: a"},
      {"no pad token", "a\t1\nb\t2\n", "tokens.txt has no pad token '_'"},
      {"an empty file", "", "tokens.txt has no pad token '_'"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    if (row.error) {
      const auto error = test_support::thrown<LuxTtsError>([&] { tokenizerOf(folder, row.content); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->kind(), LuxTtsError::Kind::tokenizerFailed);
      EXPECT_EQ(error->text(), *row.error);
    } else {
      const LuxTtsTokenizer tokenizer = tokenizerOf(folder, row.content);
      EXPECT_EQ(tokenizer.tokenToId().at(row.token), row.id);
      EXPECT_EQ(tokenizer.vocabSize(), 2u);
    }
  }
  EXPECT_EQ(tokenizerOf(folder, "a\t4\n_\t9\n").padId(), 9);
}

TEST(LuxTtsTokenizerTest, UnreadableFile) {
  test_support::TemporaryDirectory folder;
  const fs::path missing = folder / "nowhere" / "tokens.txt";
  const auto error = test_support::thrown<LuxTtsError>([&] { LuxTtsTokenizer tokenizer(missing); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "cannot read " + missing.string() + ": No such file or directory");
}

TEST(LuxTtsTokenizerTest, PhonemesAndMissingScalars) {
  test_support::TemporaryDirectory folder;
  const LuxTtsTokenizer tokenizer = tokenizerOf(folder, "_\t0\na\t1\nn\t2\n\u0303\t3\nab\t4\n");

  std::vector<std::int32_t> ids;
  const std::string log = test_support::captureLog([&] { ids = tokenizer.tokenIds("a\u00E6n\u0259\u00E6"); });
  EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2}));
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "Skipped OOV phoneme tokens: \u00E6 \u0259")) << log;
  EXPECT_NE(log.find("Skipped OOV phoneme tokens: \u00E6 \u0259\n"), std::string::npos) << log;

  // A combining mark is a token of its own; multi-scalar tokens are never
  // matched by the per-scalar path.
  EXPECT_EQ(tokenizer.tokenIds("a\u0303n"), (std::vector<std::int32_t>{1, 3, 2}));
  EXPECT_EQ(tokenizer.tokenIds("ab"), (std::vector<std::int32_t>{1}));

  const std::string quiet = test_support::captureLog([&] { ids = tokenizer.tokenIds(""); });
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(quiet.find("Skipped OOV"), std::string::npos) << quiet;

  const std::vector<std::string> tokens{"ab", "zz", "_", "a"};
  EXPECT_EQ(tokenizer.tokenIds(tokens), (std::vector<std::int32_t>{4, 0, 1}));
}

}  // namespace
}  // namespace kestrelvox
