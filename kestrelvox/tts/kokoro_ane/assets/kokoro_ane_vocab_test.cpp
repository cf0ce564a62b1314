#include "kestrelvox/tts/kokoro_ane/assets/kokoro_ane_vocab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"

namespace kestrelvox {
namespace {

using Ids = std::vector<std::int32_t>;

KokoroAneVocab loaded(const test_support::TemporaryDirectory& folder, const std::string& json) {
  test_support::writeTextFile(folder / "vocab.json", json);
  return KokoroAneVocab::load(folder / "vocab.json");
}

TEST(KokoroAneVocabTest, KeepsOneCharacterKeysWithIntegralValues) {
  test_support::TemporaryDirectory folder;
  const struct {
    const char* json;
    std::unordered_map<std::string, std::int32_t> map;
  } cases[] = {
      {R"({"a": 43, "bc": 5, "d": "x", "e": 2.5})", {{"a", 43}}},
      {R"({"": 1, "f": [1], "g": {}, "h": true, "i": 7.0, "j": -3})", {{"i", 7}, {"j", -3}}},
      // Outside the signed 32-bit range: skipped like any unusable value.
      {R"({"k": 2147483647, "l": 2147483648, "m": -2147483649})", {{"k", 2147483647}}},
      // A letter with its combining accent is one character, stored in NFC.
      {"{\"e\u0301\": 9, \"\u0283\": 4}", {{"\u00e9", 9}, {"\u0283", 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(loaded(folder, c.json).map, c.map) << c.json;
}

TEST(KokoroAneVocabTest, Failures) {
  test_support::TemporaryDirectory folder;
  try {
    KokoroAneVocab::load("/tmp/x/vocab.json");
    FAIL();
  } catch (const KokoroAneError& error) {
    EXPECT_STREQ(error.what(), "KokoroAne vocab.json not found at /tmp/x/vocab.json.");
  }
  try {
    loaded(folder, "[1, 2]");
    FAIL();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.kind(), KokoroAneError::Kind::vocabParseFailed);
    EXPECT_EQ(std::string(error.what()),
              "KokoroAne vocab.json at " + (folder / "vocab.json").string() + " is malformed: expected top-level JSON object");
  }
  EXPECT_THROW(loaded(folder, "{\"a\": "), std::exception);
}

TEST(KokoroAneVocabTest, Encoding) {
  const KokoroAneVocab vocab{{{"a", 43}, {"b", 44}, {"\u00e9", 9}}};
  const struct {
    std::string phonemes;
    Ids ids;
  } cases[] = {
      {"abz", {0, 43, 44, 0}},
      {"", {0, 0}},
      // Canonically equivalent spellings find the same symbol.
      {"e\u0301a", {0, 9, 43, 0}},
      {"\u00e9", {0, 9, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(vocab.encode(c.phonemes), c.ids) << c.phonemes;

  EXPECT_EQ(vocab.encode(std::string(510, 'a')).size(), 512u);
  // 511 characters, most of them unknown, are still too many.
  try {
    vocab.encode("a" + std::string(510, 'z'));
    FAIL();
  } catch (const KokoroAneError& error) {
    EXPECT_STREQ(error.what(), "KokoroAne phoneme sequence has 511 characters (max 510).");
  }
  // Counted in characters, not bytes: 510 two-byte symbols fit.
  std::string accented;
  for (int i = 0; i < 510; ++i) accented += "\u00e9";
  EXPECT_EQ(vocab.encode(accented).size(), 512u);
}

}  // namespace
}  // namespace kestrelvox
