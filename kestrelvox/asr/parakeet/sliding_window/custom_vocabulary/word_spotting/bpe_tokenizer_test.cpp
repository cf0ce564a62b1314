#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/bpe_tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/base/temporary_directory.h"
#include "test_support/process/process_helpers.h"
#include "test_support/vocabulary/sentencepiece_fixture.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using test_support::TemporaryDirectory;
using Ids = std::vector<std::int64_t>;

void writeTokenizerJson(const fs::path& folder, const std::string& json) {
  fs::create_directories(folder);
  std::ofstream(folder / "tokenizer.json", std::ios::binary) << json;
}

// Pieces h, e, l, o with merges towards "▁hello"; "▁hell" is also an added
// token with an id of its own, and "<unk>" is both an added token (40) and a
// vocabulary piece (0).
constexpr const char* kSmallTokenizer = R"({
  "model": {
    "type": "BPE",
    "vocab": {"<unk>": 0, "▁": 1, "h": 2, "e": 3, "l": 4, "o": 5, "▁h": 6, "he": 7, "ll": 8, "▁he": 9,
              "▁hell": 10, "▁hello": 11, "f": 12, "i": 13, "fi": 14, "H": 15, "▁▁": 16, "oo": 17},
    "merges": ["▁ h", "▁h e", "l l", "▁he ll", "▁hell o", "  f i", "▁ ▁", "o  o", "h e", "", "lonely", "x "]
  },
  "added_tokens": [{"id": 40, "content": "<unk>"}, {"id": 50, "content": "▁hell"}]
})";

class BpeTokenizerTest : public ::testing::Test {
 protected:
  BpeTokenizer load(const std::string& json) {
    writeTokenizerJson(dir_.path(), json);
    return BpeTokenizer::load(dir_.path());
  }
  TemporaryDirectory dir_;
};

TEST_F(BpeTokenizerTest, EncodesTheNormalizedTextByMergeRank) {
  const BpeTokenizer tokenizer = load(kSmallTokenizer);
  struct Case {
    const char* text;
    bool boundary;
    Ids expected;
  };
  const Case cases[] = {
      {"hello", true, {11}},
      {"HeLLo", true, {11}},
      {"hello", false, {7, 8, 5}},  // (l, l) outranks (h, e)
      {"", false, {}},
      {"", true, {1}},
      {"\u2581", true, {16}},         // a mark already in front still gets one more
      {"  ", true, {16, 1}},          // "▁▁▁": the first two merge, the third stays
      {"lll", false, {8, 4}},         // overlapping occurrences are not merged in one pass
      {"hell", true, {50}},           // the added token's id beats the vocabulary's
      {"z", false, {40}},             // unknown: the added "<unk>" before the vocabulary's
      {"\uFB01", false, {14}},        // ligature "ﬁ" becomes "fi" before merging
      {"\uFF28", false, {2}},         // full-width capital H becomes "h"
      {"\u210C", false, {15}},        // black-letter H has no lower case: reaches the merges as "H"
      {"oo", false, {5, 5}},          // a merge written with two spaces never applies
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokenizer.encode(c.text, false, c.boundary), c.expected) << c.text << " boundary " << c.boundary;
    EXPECT_EQ(tokenizer.encode(c.text, true, c.boundary), c.expected) << "special tokens never added";
  }
}

TEST_F(BpeTokenizerTest, UnknownPieceWithoutAnyUnkTokenGetsIdZero) {
  const BpeTokenizer tokenizer = load(R"({"model": {"type": "BPE", "vocab": {"a": 3}, "merges": []}})");
  EXPECT_EQ(tokenizer.encode("ab", false, false), (Ids{3, 0}));
}

TEST_F(BpeTokenizerTest, AddedTokenEntriesWithoutAnIntegerIdAreSkipped) {
  const BpeTokenizer tokenizer = load(R"({
    "model": {"type": "BPE", "vocab": {"a": 1, "b": 2, "c": 3, "<unk>": 0}, "merges": []},
    "added_tokens": [{"content": "a"}, {"content": "b", "id": "7"}, {"content": "c", "id": 9.5},
                     {"content": "<unk>", "id": 4}, {"id": 5}, {"content": "<unk>", "id": 6}]
  })");
  EXPECT_EQ(tokenizer.encode("abcz", false, false), (Ids{1, 2, 3, 6}));
}

TEST_F(BpeTokenizerTest, LoadReportsTheFirstFailingFieldInOrder) {
  using Kind = BpeTokenizer::Error::Kind;
  struct Case {
    const char* json;
    Kind kind;
    const char* detail;
    const char* description;
  };
  const Case cases[] = {
      {R"([])", Kind::invalidJSON, "Root is not a dictionary", "Invalid JSON: Root is not a dictionary"},
      {R"({})", Kind::missingField, "model", "Missing required field: model"},
      {R"({"model": []})", Kind::missingField, "model", "Missing required field: model"},
      {R"({"model": {"type": 1, "vocab": 2}})", Kind::missingField, "model.type",
       "Missing required field: model.type"},
      {R"({"model": {"type": "bpe", "vocab": 2}})", Kind::unsupportedTokenizerType, "bpe",
       "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
      {R"({"model": {"type": "BPE", "merges": 2}})", Kind::missingField, "model.vocab",
       "Missing required field: model.vocab"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 1, "b": 1.5}, "merges": []}})", Kind::missingField,
       "model.vocab", "Missing required field: model.vocab"},
      {R"({"model": {"type": "BPE", "vocab": {"a": true}, "merges": []}})", Kind::missingField, "model.vocab",
       "Missing required field: model.vocab"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 1}}})", Kind::missingField, "model.merges",
       "Missing required field: model.merges"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b"]]}})", Kind::missingField,
       "model.merges", "Missing required field: model.merges"},
  };
  for (const Case& c : cases) {
    try {
      load(c.json);
      ADD_FAILURE() << "loaded " << c.json;
    } catch (const BpeTokenizer::Error& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.json;
      EXPECT_EQ(error.detail(), c.detail) << c.json;
      EXPECT_STREQ(error.what(), c.description) << c.json;
    }
  }
}

TEST_F(BpeTokenizerTest, FileErrorsNameTheFileAndParseErrorsPassThrough) {
  try {
    BpeTokenizer::load(dir_.path());
    ADD_FAILURE() << "loaded a folder without tokenizer.json";
  } catch (const BpeTokenizer::Error& error) {
    EXPECT_EQ(error.kind(), BpeTokenizer::Error::Kind::fileNotFound);
    EXPECT_EQ(error.what(), "tokenizer.json not found at " + (dir_.path() / "tokenizer.json").string());
  }

  writeTokenizerJson(dir_.path(), "{\"model\": ");
  try {
    BpeTokenizer::load(dir_.path());
    ADD_FAILURE() << "loaded text that is not JSON";
  } catch (const BpeTokenizer::Error&) {
    ADD_FAILURE() << "a parse error is not reported as the tokenizer's own error";
  } catch (const std::exception& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("parse error"));
  }
}

// The tokenizer built from a sentencepiece BPE model encodes every word of the
// training corpus, and hundreds of its lines, exactly as sentencepiece does.
TEST_F(BpeTokenizerTest, AgreesWithSentencePieceOnItsTrainingCorpus) {
  test_support::vocabulary::writeTokenizerJson(KV_BPE_FIXTURE_VOCAB, dir_.path());
  const BpeTokenizer tokenizer = BpeTokenizer::load(dir_.path());

  std::vector<std::string> inputs;
  std::set<std::string> words;
  std::ifstream corpus(KV_BPE_FIXTURE_CORPUS);
  for (std::string line; std::getline(corpus, line);) {
    if (inputs.size() < 300) inputs.push_back(line);
    std::istringstream split(line);
    for (std::string word; split >> word;) words.insert(word);
  }
  inputs.insert(inputs.end(), words.begin(), words.end());
  ASSERT_GT(words.size(), 100u);

  const fs::path inputFile = dir_.path() / "inputs.txt";
  {
    std::ofstream out(inputFile);
    for (const std::string& input : inputs) out << input << '\n';
  }
  using test_support::process::shellQuoted;
  const auto result = test_support::process::runCommand(std::string(KV_SPM_ENCODE) + " --model=" +
                                                        shellQuoted(KV_BPE_FIXTURE_MODEL) +
                                                        " --output_format=id < " + shellQuoted(inputFile.string()));
  ASSERT_EQ(result.exitCode, 0);
  std::istringstream expectedLines(result.output);
  std::size_t compared = 0;
  for (const std::string& input : inputs) {
    std::string line;
    ASSERT_TRUE(std::getline(expectedLines, line)) << "sentencepiece gave fewer lines than inputs";
    Ids expected;
    std::istringstream ids(line);
    for (std::int64_t id; ids >> id;) expected.push_back(id);
    EXPECT_EQ(tokenizer.encode(input, false, true), expected) << input;
    ++compared;
  }
  EXPECT_EQ(compared, inputs.size());
}

}  // namespace
}  // namespace kestrelvox
