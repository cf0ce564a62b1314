#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrelvox/asr/parakeet/chunk_processor.h"
#include "test_support/parakeet/synthetic_parakeet.h"

namespace kestrelvox {

namespace {

using test_support::parakeet::kMark;

// Left-window tokens carry confidence 0.5 and right-window tokens 0.9, so a
// result shows which window each token came from.
WindowToken Lw(std::int64_t id, std::int64_t frame) { return {id, frame, 0.5f, 1}; }
WindowToken Rw(std::int64_t id, std::int64_t frame) { return {id, frame, 0.9f, 1}; }

const TokenVocabulary& vocabulary() {
  static const TokenVocabulary v{
      {1, kMark + "the"}, {2, kMark + "The"}, {3, kMark + "quick"}, {4, kMark + "bro"},  {5, "wn"},
      {6, kMark + "fox"}, {7, "."},           {8, kMark + "jumps"}, {9, kMark + "over"}, {10, kMark + "lazy"},
      {11, "s"},          {12, kMark + "a"},  {13, kMark + "dog"},  {15, "y"},
  };
  return v;
}

std::string describe(const std::vector<WindowToken>& tokens) {
  std::string text;
  for (const WindowToken& t : tokens) {
    text += std::to_string(t.token) + "@" + std::to_string(t.timestamp) + (t.confidence < 0.7f ? "L " : "R ");
  }
  return text;
}

TEST(SeamMerge, JoinsTwoWindows) {
  const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary());
  const CaseVariantIds variants{{1, 1}, {2, 1}};
  const ChunkProcessor processor;
  struct Case {
    const char* name;
    std::vector<WindowToken> left;
    std::vector<WindowToken> right;
    bool withSafeIds;
    bool withVariants;
    std::vector<WindowToken> merged;
  } cases[] = {
      {"no overlap in time: one after the other", {Lw(1, 100)}, {Rw(3, 105)}, true, true, {Lw(1, 100), Rw(3, 105)}},
      {"identical overlap kept once, from the left",
       {Lw(12, 80), Lw(3, 90), Lw(4, 95), Lw(6, 100), Lw(8, 105)},
       {Rw(4, 95), Rw(6, 100), Rw(8, 105), Rw(9, 110), Rw(13, 115)},
       true,
       true,
       {Lw(12, 80), Lw(3, 90), Lw(4, 95), Lw(6, 100), Lw(8, 105), Rw(9, 110), Rw(13, 115)}},
      {"starts 0.96 s apart match",
       {Lw(3, 100), Lw(6, 110), Lw(8, 120)},
       {Rw(3, 112), Rw(6, 122), Rw(9, 130)},
       false,
       false,
       {Lw(3, 100), Lw(6, 110), Rw(9, 130)}},
      {"starts 1.04 s apart do not: midpoint cut",
       {Lw(3, 100), Lw(6, 110), Lw(8, 120)},
       {Rw(3, 113), Rw(6, 123), Rw(9, 130)},
       false,
       false,
       {Lw(3, 100), Lw(6, 110), Rw(6, 123), Rw(9, 130)}},
      {"case variants match through the map",
       {Lw(12, 70), Lw(3, 80), Lw(1, 90)},
       {Rw(2, 89), Rw(8, 100)},
       false,
       true,
       {Lw(12, 70), Lw(3, 80), Lw(1, 90), Rw(8, 100)}},
      {"case variants without the map: midpoint cut",
       {Lw(12, 70), Lw(3, 80), Lw(1, 90)},
       {Rw(2, 89), Rw(8, 100)},
       false,
       false,
       {Lw(12, 70), Lw(3, 80), Rw(8, 100)}},
      {"run of 2 of 6 overlap tokens is too short: common subsequence",
       {Lw(12, 80), Lw(3, 82), Lw(4, 84), Lw(6, 86), Lw(8, 88), Lw(9, 90)},
       {Rw(12, 80), Rw(13, 83), Rw(4, 84), Rw(6, 86), Rw(10, 89), Rw(9, 90), Rw(11, 95)},
       false,
       false,
       {Lw(12, 80), Lw(3, 82), Lw(4, 84), Lw(6, 86), Lw(8, 88), Lw(9, 90), Rw(11, 95)}},
      {"run of 2 of 5 overlap tokens is enough",
       {Lw(3, 82), Lw(4, 84), Lw(6, 86), Lw(8, 88), Lw(9, 90)},
       {Rw(12, 80), Rw(13, 83), Rw(4, 84), Rw(6, 86), Rw(10, 89), Rw(9, 90), Rw(11, 95)},
       false,
       false,
       {Lw(3, 82), Lw(4, 84), Lw(6, 86), Rw(10, 89), Rw(9, 90), Rw(11, 95)}},
      {"more tokens between two matches on the right: the right's",
       {Lw(3, 80), Lw(4, 84), Lw(6, 90), Lw(8, 96)},
       {Rw(4, 84), Rw(5, 85), Rw(11, 86), Rw(6, 90), Rw(9, 93), Rw(8, 96), Rw(13, 100)},
       false,
       false,
       {Lw(3, 80), Lw(4, 84), Rw(5, 85), Rw(11, 86), Lw(6, 90), Rw(9, 93), Lw(8, 96), Rw(13, 100)}},
      {"seam word continued on the right: taken whole from the right",
       {Lw(12, 80), Lw(3, 84), Lw(4, 90)},
       {Rw(3, 84), Rw(4, 90), Rw(5, 92), Rw(6, 96)},
       true,
       false,
       {Lw(12, 80), Lw(3, 84), Rw(4, 90), Rw(5, 92), Rw(6, 96)}},
      {"seam word continued, no word start on the right: the left finishes it",
       {Lw(5, 84), Lw(11, 86), Lw(15, 88), Lw(6, 92)},
       {Rw(5, 84), Rw(11, 86), Rw(15, 87), Rw(8, 94)},
       true,
       false,
       {Lw(5, 84), Lw(11, 86), Lw(15, 88), Rw(8, 94)}},
      {"seam word continued, no word start merged yet: the right's tokens stay",
       {Lw(5, 88), Lw(11, 90)},
       {Rw(4, 86), Rw(5, 88), Rw(11, 90), Rw(15, 92), Rw(6, 96)},
       true,
       false,
       {Lw(5, 88), Lw(11, 90), Rw(15, 92), Rw(6, 96)}},
      {"one overlap token each: midpoint cut",
       {Lw(3, 100)},
       {Rw(3, 100), Rw(8, 130)},
       true,
       false,
       {Lw(3, 100), Rw(8, 130)}},
      {"midpoint cut keeps the straddling word on the left",
       {Lw(3, 90), Lw(4, 100), Lw(5, 101)},
       {Rw(5, 100), Rw(8, 130)},
       true,
       false,
       {Lw(3, 90), Lw(4, 100), Lw(5, 101), Rw(8, 130)}},
      {"midpoint cut without word starts",
       {Lw(3, 90), Lw(4, 100), Lw(5, 101)},
       {Rw(5, 100), Rw(8, 130)},
       false,
       false,
       {Lw(3, 90), Lw(4, 100), Rw(8, 130)}},
      {"empty left", {}, {Rw(3, 10)}, true, true, {Rw(3, 10)}},
      {"empty right", {Lw(3, 10)}, {}, true, true, {Lw(3, 10)}},
  };
  for (const Case& c : cases) {
    const auto merged = processor.mergeChunks(c.left, c.right, c.withSafeIds ? safe : std::nullopt,
                                              c.withVariants ? std::optional(variants) : std::nullopt);
    EXPECT_EQ(describe(merged), describe(c.merged)) << c.name;
  }
}

TEST(SeamMerge, TablesFromTheVocabulary) {
  const TokenVocabulary pieces{{1, kMark + "the"},  {5, "wn"},           {7, "."},           {16, " x"},
                               {17, "$"},           {18, "a."},          {19, ""},           {2, kMark + "The"},
                               {20, kMark + "THE"}, {21, kMark + "Cat"}, {22, kMark + "CAT"}};
  EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds(pieces), (SpliceSafeTokenIds{1, 7, 16, 17, 2, 20, 21, 22}));
  EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds(pieces),
            (CaseVariantIds{{1, 1}, {2, 1}, {20, 1}, {21, 21}, {22, 21}}));
  EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({{1, "a"}, {2, "b"}}), std::nullopt);
  EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds({}), std::nullopt);
  EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({}), std::nullopt);
  EXPECT_TRUE(ChunkProcessor::isSpliceSafePiece("\xE2\x80\x94,"));  // em dash and comma
  EXPECT_FALSE(ChunkProcessor::isSpliceSafePiece("1."));
}

TEST(SeamMerge, MonotonicTimestamps) {
  std::vector<WindowToken> tokens{Lw(1, 5), Lw(2, 3), Lw(3, 4), Lw(4, 9)};
  std::vector<std::int64_t> frames;
  for (const WindowToken& t : ChunkProcessor::enforceMonotonicTimestamps(tokens)) frames.push_back(t.timestamp);
  EXPECT_EQ(frames, (std::vector<std::int64_t>{5, 5, 5, 9}));
}

TEST(SeamMerge, CollapsesCaseVariantRepeats) {
  const ChunkProcessor processor;
  struct Case {
    const char* name;
    std::vector<WindowToken> tokens;
    std::vector<WindowToken> kept;
  } cases[] = {
      {"lower then capital: the first stays", {Lw(1, 100), Lw(2, 110), Lw(6, 115)}, {Lw(1, 100), Lw(6, 115)}},
      {"capital then lower: the second stays", {Lw(2, 100), Lw(1, 110)}, {Lw(1, 110)}},
      {"a sentence ends between them", {Lw(1, 100), Lw(7, 101), Lw(2, 110)}, {Lw(1, 100), Lw(7, 101), Lw(2, 110)}},
      {"exact repeat", {Lw(1, 100), Lw(1, 110)}, {Lw(1, 100), Lw(1, 110)}},
      {"25 frames apart", {Lw(1, 100), Lw(2, 125)}, {Lw(1, 100)}},
      {"26 frames apart", {Lw(1, 100), Lw(2, 126)}, {Lw(1, 100), Lw(2, 126)}},
      {"unknown ids join the word before", {Lw(2, 100), Lw(99, 101), Lw(1, 110)}, {Lw(1, 110)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(processor.collapseSeamWordDuplicates(c.tokens, vocabulary())), describe(c.kept)) << c.name;
  }
  const std::vector<WindowToken> tokens{Lw(1, 100), Lw(2, 110)};
  EXPECT_EQ(processor.collapseSeamWordDuplicates(tokens, {}), tokens);
}

}  // namespace

}  // namespace kestrelvox
