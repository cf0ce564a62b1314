#include "kestrelvox/asr/shared/token_stream_merge.h"

#include <gtest/gtest.h>

namespace kestrelvox {
namespace {

using Tokens = std::vector<std::int32_t>;

TEST(TokenStreamMerge, JoinsOverlappingWindows) {
  struct Case {
    const char* label;
    Tokens prefix;
    Tokens suffix;
    Tokens merged;
  };
  const Case cases[] = {
      {"overlap of four drops it from the suffix", {9, 1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, {9, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"a run of three is too short", {9, 1, 2, 3, 4, 5, 6}, {3, 4, 5, 9, 7, 8},
       {9, 1, 2, 3, 4, 5, 6, 3, 4, 5, 9, 7, 8}},
      // Both 1 2 3 4 and 5 6 7 8 occur in the head; the run ending first in
      // the tail (1 2 3 4, at the head's end) decides.
      {"equal runs: the earlier tail end wins", {1, 2, 3, 4, 0, 5, 6, 7, 8}, {5, 6, 7, 8, 1, 2, 3, 4, 42},
       {1, 2, 3, 4, 0, 5, 6, 7, 8, 42}},
      {"the prefix keeps its tokens after the run", {1, 2, 3, 4, 77}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 77, 5}},
      {"empty prefix", {}, {1, 2}, {1, 2}},
      {"empty suffix", {1, 2}, {}, {1, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mergeTokenStreams(c.prefix, c.suffix, 32, 4), c.merged) << c.label;
  }
}

TEST(TokenStreamMerge, LooksOnlyAtTheTailAndHead) {
  // The common run 1 2 3 4 lies outside the last two prefix tokens.
  const Tokens prefix{1, 2, 3, 4, 5, 6};
  const Tokens suffix{1, 2, 3, 4, 7};
  Tokens expected = prefix;
  expected.insert(expected.end(), suffix.begin(), suffix.end());
  EXPECT_EQ(mergeTokenStreams(prefix, suffix, 2, 4), expected);
  // A minimum of one accepts a single shared token.
  EXPECT_EQ(mergeTokenStreams(Tokens{1, 2, 6}, Tokens{5, 6, 7}, 32, 1), (Tokens{1, 2, 6, 7}));
}

}  // namespace
}  // namespace kestrelvox
