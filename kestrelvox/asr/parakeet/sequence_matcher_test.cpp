#include "kestrelvox/asr/shared/sequence_matcher.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrelvox {
namespace {

const auto equal = [](int a, int b) { return a == b; };

std::optional<SequenceMatch> suffixPrefix(std::vector<int> previous, std::vector<int> current, int maxOverlap) {
  return SequenceMatcher::findSuffixPrefixMatch(std::span<const int>(previous), std::span<const int>(current),
                                                maxOverlap, equal);
}

TEST(SequenceMatcher, SuffixPrefixPrefersLongestAndNeverSingle) {
  EXPECT_EQ(suffixPrefix({7, 8, 9}, {8, 9, 10}, 12), (SequenceMatch{1, 0, 2}));
  EXPECT_EQ(suffixPrefix({1, 2, 1, 2}, {1, 2, 1, 2, 5}, 12), (SequenceMatch{0, 0, 4}));
  EXPECT_EQ(suffixPrefix({1, 2, 1, 2}, {1, 2, 1, 2, 5}, 3), (SequenceMatch{2, 0, 2}));
  EXPECT_EQ(suffixPrefix({7, 8, 9}, {9, 10}, 12), std::nullopt);
  EXPECT_EQ(suffixPrefix({9}, {9, 9}, 12), std::nullopt);
  EXPECT_EQ(suffixPrefix({8, 9}, {8, 9}, 1), std::nullopt);
}

TEST(SequenceMatcher, BoundedSubstringOrderAndBounds) {
  auto bounded = [](std::vector<int> previous, std::vector<int> current, int maxSearch, int bound) {
    return SequenceMatcher::findBoundedSubstringMatch(std::span<const int>(previous), std::span<const int>(current),
                                                      maxSearch, bound, equal);
  };
  EXPECT_EQ(bounded({7, 8, 9}, {4, 8, 9, 10}, 3, 20), (SequenceMatch{1, 1, 2}));
  // Earliest start in previous wins among equal lengths.
  EXPECT_EQ(bounded({5, 6, 1, 5, 6}, {0, 5, 6}, 5, 20), (SequenceMatch{0, 1, 2}));
  // The run must start within the first `bound` positions of current.
  EXPECT_EQ(bounded({7, 8, 9}, {1, 2, 8, 9}, 3, 2), std::nullopt);
  EXPECT_EQ(bounded({7, 8, 9}, {1, 2, 8, 9}, 3, 3), (SequenceMatch{1, 2, 2}));
  // Only the last maxSearch elements of previous are searched.
  EXPECT_EQ(bounded({8, 9, 1, 2, 3}, {8, 9}, 3, 20), std::nullopt);
  EXPECT_EQ(bounded({8, 9}, {8, 9}, 1, 20), std::nullopt);
  EXPECT_EQ(bounded({8, 9}, {8, 9}, 2, -1), std::nullopt);
}

TEST(SequenceMatcher, LongestCommonSubsequencePairs) {
  auto lcs = [](std::vector<int> left, std::vector<int> right) {
    return SequenceMatcher::findLongestCommonSubsequence(std::span<const int>(left), std::span<const int>(right),
                                                         equal);
  };
  EXPECT_EQ(lcs({1, 2, 3, 4}, {2, 4, 5}), (std::vector<SequenceMatch>{{1, 0, 1}, {3, 1, 1}}));
  EXPECT_EQ(lcs({1, 2, 3}, {}), std::vector<SequenceMatch>{});
  EXPECT_EQ(lcs({1, 1}, {1}), (std::vector<SequenceMatch>{{1, 0, 1}}));
  // The matcher sees the left element first, even for different element types.
  const std::vector<std::string> left{"a", "b"};
  const std::vector<char> right{'b'};
  const auto pairs = SequenceMatcher::findLongestCommonSubsequence(
      left, right, [](const std::string& l, char r) { return l.size() == 1 && l[0] == r; });
  EXPECT_EQ(pairs, (std::vector<SequenceMatch>{{1, 0, 1}}));
}

}  // namespace
}  // namespace kestrelvox
