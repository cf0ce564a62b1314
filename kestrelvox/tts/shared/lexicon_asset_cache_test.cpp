#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kestrelvox/tts/shared/lexicon_asset_cache.h"
#include "kestrelvox/tts/shared/tts_error.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"

namespace kestrelvox {
namespace {

using Tokens = std::vector<std::string>;

class LexiconAssetCacheTest : public testing::Test {
 protected:
  void writeLexicon(const std::string& json) { std::ofstream(folder / LexiconAssetCache::fileName) << json; }

  // The error text of a load that must fail.
  std::string failure(const std::unordered_set<std::string>& allowed) {
    try {
      cache.ensureLoaded(folder.path(), allowed);
    } catch (const TTSError& error) {
      EXPECT_EQ(error.kind(), TTSError::Kind::processingFailed);
      return error.what();
    }
    ADD_FAILURE() << "the load did not fail";
    return {};
  }

  test_support::TemporaryDirectory folder;
  LexiconAssetCache cache;
};

constexpr const char* twoWords =
    R"({"lower": {"hello": ["h", "ə", "l", "X", "oʊ", "l"], "zzz": ["X"]},
        "caseSensitive": {"Nice": ["n", "i", "s"]}, "other": 1})";

TEST_F(LexiconAssetCacheTest, KeepsOnlyAllowedTokensInOrderAndLogsTheCount) {
  const LexiconAssetCache::Lexicons before = cache.lexicons();
  EXPECT_TRUE(before.word.empty());
  EXPECT_TRUE(before.caseSensitive.empty());

  writeLexicon(twoWords);
  const std::string log = test_support::captureLog([&] { cache.ensureLoaded(folder.path(), {"h", "ə", "l", "oʊ", "n", "s"}); });
  EXPECT_NE(log.find("Loaded lexicon cache: 2 entries"), std::string::npos) << log;
  const auto lexicons = cache.lexicons();
  EXPECT_EQ(lexicons.word.at("hello"), (Tokens{"h", "ə", "l", "oʊ", "l"}));
  EXPECT_EQ(lexicons.word.at("zzz"), Tokens{});
  EXPECT_EQ(lexicons.caseSensitive.at("Nice"), (Tokens{"n", "s"}));
  EXPECT_TRUE(cache.isLoaded());
}

TEST_F(LexiconAssetCacheTest, ALoadWithCaseSensitiveWordsIsNeverRepeated) {
  writeLexicon(twoWords);
  cache.ensureLoaded(folder.path(), {"h"});
  std::filesystem::remove(folder / LexiconAssetCache::fileName);
  test_support::TemporaryDirectory elsewhere;
  cache.ensureLoaded(elsewhere.path(), {"l", "n"});
  EXPECT_EQ(cache.lexicons().word.at("hello"), Tokens{"h"});
  EXPECT_EQ(cache.lexicons().caseSensitive.at("Nice"), Tokens{});
}

TEST_F(LexiconAssetCacheTest, WithoutCaseSensitiveWordsEveryCallReloadsWithItsOwnSet) {
  writeLexicon(R"({"lower": {"a": ["x", "y"]}, "caseSensitive": {}})");
  cache.ensureLoaded(folder.path(), {"x"});
  cache.ensureLoaded(folder.path(), {"y"});
  EXPECT_EQ(cache.lexicons().word.at("a"), Tokens{"y"});
  // An empty allowed set still loads: every word keeps an empty list.
  cache.ensureLoaded(folder.path(), {});
  EXPECT_EQ(cache.lexicons().word.at("a"), Tokens{});
  EXPECT_TRUE(cache.isLoaded());
}

TEST_F(LexiconAssetCacheTest, MissingFileAndEmptyLowerMapKeepTheEarlierLoad) {
  writeLexicon(R"({"lower": {"a": ["x"]}, "caseSensitive": {}})");
  cache.ensureLoaded(folder.path(), {"x"});

  writeLexicon(R"({"lower": {}, "caseSensitive": {"B": ["x"]}})");
  EXPECT_EQ(failure({"x"}), "Processing failed: us_lexicon_cache.json had no entries within the allowed token set");
  EXPECT_TRUE(cache.isLoaded());
  EXPECT_EQ(cache.lexicons().word.at("a"), Tokens{"x"});

  std::filesystem::remove(folder / LexiconAssetCache::fileName);
  EXPECT_EQ(failure({"x"}), "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
  EXPECT_TRUE(cache.isLoaded());
  EXPECT_EQ(cache.lexicons().word.at("a"), Tokens{"x"});
}

TEST_F(LexiconAssetCacheTest, UnreadableOrMalformedFilesEmptyTheCache) {
  const std::string prefix = "Processing failed: Failed to load lexicon cache: ";
  for (const std::string json : {
           R"({"lower": {"a": ["x"]}})",                         // no "caseSensitive"
           R"({"lower": {"a": ["x", 1]}, "caseSensitive": {}})",  // a token that is not a string
           R"({"lower": {"a": "x"}, "caseSensitive": {}})",       // a pronunciation that is not an array
           R"({"lower": [], "caseSensitive": {}})",
           R"([1, 2])",
           R"({"lower": {)",
       }) {
    writeLexicon(R"({"lower": {"a": ["x"]}, "caseSensitive": {}})");
    cache.ensureLoaded(folder.path(), {"x"});
    ASSERT_TRUE(cache.isLoaded());

    writeLexicon(json);
    EXPECT_EQ(failure({"x"}).rfind(prefix, 0), 0u) << json;
    EXPECT_FALSE(cache.isLoaded()) << json;
    EXPECT_TRUE(cache.lexicons().word.empty()) << json;
  }
}

TEST_F(LexiconAssetCacheTest, AFolderAtTheFilesPathFailsInReading) {
  std::filesystem::create_directory(folder / LexiconAssetCache::fileName);
  EXPECT_EQ(failure({"x"}).rfind("Processing failed: Failed to load lexicon cache: ", 0), 0u);
  EXPECT_FALSE(cache.isLoaded());
}

}  // namespace
}  // namespace kestrelvox
