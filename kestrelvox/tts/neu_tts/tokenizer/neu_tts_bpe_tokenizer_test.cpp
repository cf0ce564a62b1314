#include "kestrelvox/tts/neu_tts/tokenizer/neu_tts_bpe_tokenizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/sys/files.h"
#include "platform/sys/json_text.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/neu_tts/synthetic_neu_tts.h"

namespace kestrelvox {
namespace {

using Json = nlohmann::json;
using Ids = std::vector<std::int32_t>;
using test_support::neu_tts::SyntheticNeuTts;

Json fixture() { return platform::sys::parseJson(platform::sys::readFile(SyntheticNeuTts::tokenizerFile())); }

class NeuTtsBpeTokenizerTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const Json& json) { return writeText(platform::sys::dumpJson(json)); }
  std::filesystem::path writeText(const std::string& text) {
    const auto file = folder.path() / ("tokenizer" + std::to_string(++count) + ".json");
    test_support::writeTextFile(file, text);
    return file;
  }
  test_support::TemporaryDirectory folder;
  int count = 0;
};

TEST_F(NeuTtsBpeTokenizerTest, EncodesWithTheFixture) {
  const NeuTtsBpeTokenizer tokenizer(SyntheticNeuTts::tokenizerFile());
  const struct {
    const char* text;
    Ids ids;
  } cases[] = {
      {"", {}},
      // hell+o, the comma, the space's byte character U+0120 merged into
      // "Ġwor", l, d, "!".
      {"hello, world!", {258, 111, 44, 261, 108, 100, 33}},
      // The same pair twice: the leftmost is merged first.
      {"aaa", {262, 97}},
      // An accented letter is its two UTF-8 bytes' symbols.
      {"\xC3\xA9", {0xC3, 0xA9}},
      // Added-token texts are plain text to encode().
      {"<|speech_0|>", {60, 124, 115, 112, 101, 101, 99, 104, 95, 48, 124, 62}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenizer.encode(c.text), c.ids) << c.text;
  EXPECT_EQ(tokenizer.pieces("hello, world!"),
            (std::vector<std::string>{"hell", "o", ",", "\u0120wor", "l", "d", "!"}));
  EXPECT_EQ(tokenizer.tokenId("<|speech_0|>"), 310);
  EXPECT_EQ(tokenizer.tokenId("he"), 256);
  EXPECT_EQ(tokenizer.tokenId("<|NOPE|>"), std::nullopt);
}

TEST_F(NeuTtsBpeTokenizerTest, VocabularyMergesAndAddedTokens) {
  // No merges: every byte stays a symbol, and one missing from the
  // vocabulary vanishes.
  Json plain = fixture();
  plain["model"]["merges"] = Json::array();
  plain["model"]["vocab"].erase("e");
  EXPECT_EQ(NeuTtsBpeTokenizer(write(plain)).encode("hello"), (Ids{104, 108, 108, 111}));

  // A merge as one string or as a pair of strings is the same rule; the
  // later of two equal rules takes the rank; malformed entries keep their
  // place.
  for (const Json& merges : {Json::array({"x y", "h e"}), Json::array({"x y", Json::array({"h", "e"})}),
                             Json::array({Json::array({"h", "e", "x"}), 5, "h e"})}) {
    Json variant = fixture();
    variant["model"]["merges"] = merges;
    EXPECT_EQ(NeuTtsBpeTokenizer(write(variant)).encode("he"), (Ids{256})) << platform::sys::dumpJson(merges);
  }
  // Rank decides, not position in the word: "l l" (rank 0) before "h e".
  Json ranked = fixture();
  ranked["model"]["merges"] = Json::array({"l l", "e l"});
  ranked["model"]["vocab"]["el"] = 270;
  EXPECT_EQ(NeuTtsBpeTokenizer(write(ranked)).encode("ell"), (Ids{101, 257}));

  // An added token wins over a vocabulary entry of the same text; bad
  // entries are skipped.
  Json added = fixture();
  added["model"]["vocab"]["<|speech_0|>"] = 7;
  added["model"]["vocab"]["odd"] = "not an id";
  added["added_tokens"].push_back({{"content", "<|X|>"}});
  added["added_tokens"].push_back(42);
  const NeuTtsBpeTokenizer preferring(write(added));
  EXPECT_EQ(preferring.tokenId("<|speech_0|>"), 310);
  EXPECT_EQ(preferring.tokenId("odd"), std::nullopt);
  EXPECT_EQ(preferring.tokenId("<|X|>"), std::nullopt);
  Json noAdded = fixture();
  noAdded["added_tokens"] = "none";
  EXPECT_EQ(NeuTtsBpeTokenizer(write(noAdded)).tokenId("<|speech_0|>"), std::nullopt);
}

// The ids of the vocabulary's pieces and of the added tokens, and no other:
// not the gap between them, not past the last, not at the ends of the 32-bit
// range unless a token is there.
TEST_F(NeuTtsBpeTokenizerTest, HoldsTheIdsOfItsPiecesAndAddedTokens) {
  constexpr std::int32_t top = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t bottom = std::numeric_limits<std::int32_t>::min();
  const NeuTtsBpeTokenizer tokenizer(SyntheticNeuTts::tokenizerFile());
  Json ends = fixture();
  ends["added_tokens"].push_back({{"id", top}, {"content", "<|top|>"}});
  ends["added_tokens"].push_back({{"id", bottom}, {"content", "<|bottom|>"}});
  // A piece whose text an added token takes keeps its own id.
  ends["model"]["vocab"]["<|speech_0|>"] = 280;
  const NeuTtsBpeTokenizer withEnds(write(ends));
  const struct {
    const NeuTtsBpeTokenizer& tokenizer;
    std::int32_t id;
    bool held;
  } cases[] = {
      {tokenizer, 0, true},         {tokenizer, 262, true},       {tokenizer, 263, false},
      {tokenizer, 299, false},      {tokenizer, 300, true},       {tokenizer, 565, true},
      {tokenizer, 566, false},      {tokenizer, -1, false},       {tokenizer, top, false},
      {tokenizer, bottom, false},   {withEnds, top, true},        {withEnds, top - 1, false},
      {withEnds, bottom, true},     {withEnds, bottom + 1, false}, {withEnds, 280, true},
      {withEnds, 281, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tokenizer.holdsId(c.id), c.held) << c.id;
}

TEST_F(NeuTtsBpeTokenizerTest, SplitPatternSources) {
  EXPECT_EQ(NeuTtsBpeTokenizer::defaultPattern.size(), 110u);
  const Json letters = {{"type", "Split"}, {"pattern", {{"Regex", "[a-z]+"}}}};
  Json inSequence = {{"type", "Sequence"}};
  inSequence["pretokenizers"] = Json::array({Json{{"type", "ByteLevel"}}, letters});
  Json plainString = {{"type", "Sequence"}};
  Json stringSplit = {{"type", "Split"}};
  stringSplit["pattern"] = Json{{"String", " "}};
  plainString["pretokenizers"] = Json::array({stringSplit});
  const struct {
    const char* name;
    Json preTokenizer;
    Ids ids;  // of "ab cd"
  } cases[] = {
      // The pattern of the pre-tokenizer itself: the space falls between matches.
      {"own", letters, {97, 98, 99, 100}},
      {"in a sequence", inSequence, {97, 98, 99, 100}},
      // A plain-string pattern does not count: the default keeps the space.
      {"string pattern", plainString, {97, 98, 32, 99, 100}},
      {"absent", nullptr, {97, 98, 32, 99, 100}},
  };
  for (const auto& c : cases) {
    Json variant = fixture();
    variant["model"]["merges"] = Json::array();
    if (c.preTokenizer.is_null()) {
      variant.erase("pre_tokenizer");
    } else {
      variant["pre_tokenizer"] = c.preTokenizer;
    }
    EXPECT_EQ(NeuTtsBpeTokenizer(write(variant)).encode("ab cd"), c.ids) << c.name;
  }
}

TEST_F(NeuTtsBpeTokenizerTest, Failures) {
  const struct {
    std::string json;
    const char* description;
  } malformed[] = {
      {"[1, 2]", "Malformed tokenizer.json: root is not an object"},
      {R"({"model": {"merges": []}})", "Malformed tokenizer.json: missing model.vocab"},
      {R"({"model": {"vocab": []}, "merges": []})", "Malformed tokenizer.json: missing model.vocab"},
      {R"({"model": {"vocab": {}}})", "Malformed tokenizer.json: missing model.merges"},
      {R"({"model": {"vocab": {}, "merges": {}}})", "Malformed tokenizer.json: missing model.merges"},
  };
  for (const auto& c : malformed) {
    try {
      NeuTtsBpeTokenizer tokenizer(writeText(c.json));
      ADD_FAILURE() << c.json;
    } catch (const NeuTtsBpeTokenizer::TokenizerError& error) {
      EXPECT_EQ(std::string(error.what()), c.description);
    }
  }
  EXPECT_THROW(NeuTtsBpeTokenizer(writeText("{ not json")), nlohmann::json::parse_error);
  EXPECT_THROW(NeuTtsBpeTokenizer(folder.path() / "absent.json"), std::filesystem::filesystem_error);
  Json badPattern = fixture();
  badPattern["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "([a-z"}}}};
  try {
    NeuTtsBpeTokenizer tokenizer(write(badPattern));
    ADD_FAILURE() << "the pattern compiled";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("U_REGEX_"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace kestrelvox
