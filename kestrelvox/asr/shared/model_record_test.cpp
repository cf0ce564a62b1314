#include "kestrelvox/asr/shared/model_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"

namespace kestrelvox {
namespace {

TEST(ReadVocabularyFile, ArraysAndObjectsOfStrings) {
  struct Case {
    std::string json;
    TokenVocabulary expected;
  };
  const std::vector<Case> cases = {
      {R"(["<blank>", "a", "b", "c"])", {{0, "<blank>"}, {1, "a"}, {2, "b"}, {3, "c"}}},
      {R"({"3": "c", "x": "skipped"})", {{3, "c"}}},
      {R"([])", {}},
  };
  test_support::TemporaryDirectory folder;
  for (const Case& c : cases) {
    test_support::writeTextFile(folder / "vocab.json", c.json);
    EXPECT_EQ(readVocabularyFile(folder.path()), c.expected) << c.json;
  }
}

TEST(ReadVocabularyFile, OtherContentFailsWithTheParseMessage) {
  test_support::TemporaryDirectory folder;
  for (const std::string json : {"42", "\"text\"", "[1, 2]", R"({"1": 2})", "{ not json"}) {
    test_support::writeTextFile(folder / "vocab.json", json);
    try {
      readVocabularyFile(folder.path());
      ADD_FAILURE() << json;
    } catch (const ASRError& error) {
      EXPECT_EQ(std::string(error.what()), "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
    }
  }
  std::filesystem::remove(folder / "vocab.json");
  EXPECT_THROW(readVocabularyFile(folder.path()), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace kestrelvox
