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
WindowToken L(std::int64_t id, std::int64_t frame) { return {id, frame, 0.5f, 1}; }
WindowToken R(std::int64_t id, std::int64_t frame) { return {id, frame, 0.9f, 1}; }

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
      {"no overlap in time: one after the other", {L(1, 100)}, {R(3, 105)}, true, true, {L(1, 100), R(3, 105)}},
      {"identical overlap kept once, from the left",
       {L(12, 80), L(3, 90), L(4, 95), L(6, 100), L(8, 105)},
       {R(4, 95), R(6, 100), R(8, 105), R(9, 110), R(13, 115)},
       true,
       true,
       {L(12, 80), L(3, 90), L(4, 95), L(6, 100), L(8, 105), R(9, 110), R(13, 115)}},
      {"starts 0.96 s apart match",
       {L(3, 100), L(6, 110), L(8, 120)},
       {R(3, 112), R(6, 122), R(9, 130)},
       false,
       false,
       {L(3, 100), L(6, 110), R(9, 130)}},
      {"starts 1.04 s apart do not: midpoint cut",
       {L(3, 100), L(6, 110), L(8, 120)},
       {R(3, 113), R(6, 123), R(9, 130)},
       false,
       false,
       {L(3, 100), L(6, 110), R(6, 123), R(9, 130)}},
      {"case variants match through the map",
       {L(12, 70), L(3, 80), L(1, 90)},
       {R(2, 89), R(8, 100)},
       false,
       true,
       {L(12, 70), L(3, 80), L(1, 90), R(8, 100)}},
      {"case variants without the map: midpoint cut",
       {L(12, 70), L(3, 80), L(1, 90)},
       {R(2, 89), R(8, 100)},
       false,
       false,
       {L(12, 70), L(3, 80), R(8, 100)}},
      {"run of 2 of 6 overlap tokens is too short: common subsequence",
       {L(12, 80), L(3, 82), L(4, 84), L(6, 86), L(8, 88), L(9, 90)},
       {R(12, 80), R(13, 83), R(4, 84), R(6, 86), R(10, 89), R(9, 90), R(11, 95)},
       false,
       false,
       {L(12, 80), L(3, 82), L(4, 84), L(6, 86), L(8, 88), L(9, 90), R(11, 95)}},
      {"run of 2 of 5 overlap tokens is enough",
       {L(3, 82), L(4, 84), L(6, 86), L(8, 88), L(9, 90)},
       {R(12, 80), R(13, 83), R(4, 84), R(6, 86), R(10, 89), R(9, 90), R(11, 95)},
       false,
       false,
       {L(3, 82), L(4, 84), L(6, 86), R(10, 89), R(9, 90), R(11, 95)}},
      {"more tokens between two matches on the right: the right's",
       {L(3, 80), L(4, 84), L(6, 90), L(8, 96)},
       {R(4, 84), R(5, 85), R(11, 86), R(6, 90), R(9, 93), R(8, 96), R(13, 100)},
       false,
       false,
       {L(3, 80), L(4, 84), R(5, 85), R(11, 86), L(6, 90), R(9, 93), L(8, 96), R(13, 100)}},
      {"seam word continued on the right: taken whole from the right",
       {L(12, 80), L(3, 84), L(4, 90)},
       {R(3, 84), R(4, 90), R(5, 92), R(6, 96)},
       true,
       false,
       {L(12, 80), L(3, 84), R(4, 90), R(5, 92), R(6, 96)}},
      {"seam word continued, no word start on the right: the left finishes it",
       {L(5, 84), L(11, 86), L(15, 88), L(6, 92)},
       {R(5, 84), R(11, 86), R(15, 87), R(8, 94)},
       true,
       false,
       {L(5, 84), L(11, 86), L(15, 88), R(8, 94)}},
      {"seam word continued, no word start merged yet: the right's tokens stay",
       {L(5, 88), L(11, 90)},
       {R(4, 86), R(5, 88), R(11, 90), R(15, 92), R(6, 96)},
       true,
       false,
       {L(5, 88), L(11, 90), R(15, 92), R(6, 96)}},
      {"one overlap token each: midpoint cut",
       {L(3, 100)},
       {R(3, 100), R(8, 130)},
       true,
       false,
       {L(3, 100), R(8, 130)}},
      {"midpoint cut keeps the straddling word on the left",
       {L(3, 90), L(4, 100), L(5, 101)},
       {R(5, 100), R(8, 130)},
       true,
       false,
       {L(3, 90), L(4, 100), L(5, 101), R(8, 130)}},
      {"midpoint cut without word starts",
       {L(3, 90), L(4, 100), L(5, 101)},
       {R(5, 100), R(8, 130)},
       false,
       false,
       {L(3, 90), L(4, 100), R(8, 130)}},
      {"empty left", {}, {R(3, 10)}, true, true, {R(3, 10)}},
      {"empty right", {L(3, 10)}, {}, true, true, {L(3, 10)}},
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
  std::vector<WindowToken> tokens{L(1, 5), L(2, 3), L(3, 4), L(4, 9)};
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
      {"lower then capital: the first stays", {L(1, 100), L(2, 110), L(6, 115)}, {L(1, 100), L(6, 115)}},
      {"capital then lower: the second stays", {L(2, 100), L(1, 110)}, {L(1, 110)}},
      {"a sentence ends between them", {L(1, 100), L(7, 101), L(2, 110)}, {L(1, 100), L(7, 101), L(2, 110)}},
      {"exact repeat", {L(1, 100), L(1, 110)}, {L(1, 100), L(1, 110)}},
      {"25 frames apart", {L(1, 100), L(2, 125)}, {L(1, 100)}},
      {"26 frames apart", {L(1, 100), L(2, 126)}, {L(1, 100), L(2, 126)}},
      {"unknown ids join the word before", {L(2, 100), L(99, 101), L(1, 110)}, {L(1, 110)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(processor.collapseSeamWordDuplicates(c.tokens, vocabulary())), describe(c.kept)) << c.name;
  }
  const std::vector<WindowToken> tokens{L(1, 100), L(2, 110)};
  EXPECT_EQ(processor.collapseSeamWordDuplicates(tokens, {}), tokens);
}

}  // namespace

}  // namespace kestrelvox
