#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_support/base/temporary_directory.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using test_support::TemporaryDirectory;
using Ids = std::vector<std::int64_t>;

void writeTokenizer(const fs::path& folder, const std::string& json) {
  fs::create_directories(folder);
  std::ofstream(folder / "tokenizer.json", std::ios::binary) << json;
}

// "▁q" is merged but is no piece, so "q" encodes to "<unk>" with or without
// the boundary mark in front.
constexpr const char* kTokenizer = R"({
  "model": {"type": "BPE", "vocab": {"<unk>": 0, "▁": 1, "a": 2, "▁a": 3, "b": 4},
            "merges": ["▁ a", "▁ q"]}
})";

TEST(CtcTokenizer, EncodesWithAndWithoutTheBoundaryMark) {
  TemporaryDirectory dir;
  writeTokenizer(dir.path(), kTokenizer);
  const CtcTokenizer tokenizer = CtcTokenizer::load(dir.path());
  EXPECT_EQ(tokenizer.encode("ab"), (Ids{3, 4}));
  EXPECT_EQ(tokenizer.encodeWithoutBoundary("ab"), (Ids{2, 4}));

  struct Case {
    const char* text;
    std::vector<Ids> expected;
  };
  const Case cases[] = {
      {"ab", {{3, 4}, {2, 4}}},
      {"", {{1}, {}}},
      {"q", {{0}}},  // both forms agree: one list
      {"b", {{1, 4}, {4}}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenizer.encodeVariants(c.text), c.expected) << c.text;
}

TEST(CtcTokenizer, LoadErrors) {
  TemporaryDirectory dir;
  try {
    CtcTokenizer::load(dir.path());
    ADD_FAILURE() << "loaded a folder without tokenizer.json";
  } catch (const CtcTokenizer::Error& error) {
    EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
    EXPECT_EQ(error.what(), "tokenizer.json not found at " + dir.path().string());
  }

  writeTokenizer(dir.path(), R"({"model": {"type": "Unigram", "vocab": []}})");
  try {
    CtcTokenizer::load(dir.path());
    ADD_FAILURE() << "loaded a tokenizer that is not BPE";
  } catch (const CtcTokenizer::Error& error) {
    EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::initializationFailed);
    EXPECT_STREQ(error.what(),
                 "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: Unigram. "
                 "Only 'BPE' is supported.");
  }

  writeTokenizer(dir.path(), "not json");
  try {
    CtcTokenizer::load(dir.path());
    ADD_FAILURE() << "loaded text that is not JSON";
  } catch (const CtcTokenizer::Error& error) {
    EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::initializationFailed);
    EXPECT_NE(error.underlying(), nullptr);
  }
}

TEST(CtcTokenizer, DefaultFolderIsThe110MModelsUnderTheDataHome) {
  TemporaryDirectory home;
  test_support::process::ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", home.path().string());
  const fs::path models = home.path() / "Kestrelvox" / "Models";
  writeTokenizer(models / "parakeet-ctc-110m-coreml",
                     R"({"model": {"type": "BPE", "vocab": {"▁": 1, "a": 110}, "merges": []}})");
  writeTokenizer(models / "parakeet-ctc-0.6b-coreml",
                     R"({"model": {"type": "BPE", "vocab": {"▁": 1, "a": 6}, "merges": []}})");

  EXPECT_EQ(CtcTokenizer::load().encodeWithoutBoundary("a"), (Ids{110}));
  EXPECT_EQ(CtcTokenizer::load(models / "parakeet-ctc-0.6b-coreml").encodeWithoutBoundary("a"), (Ids{6}));
}

}  // namespace
}  // namespace kestrelvox
