#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// Alignment searches over two token lists. Elements are compared only through
// the caller's matcher, always called as matcher(left element, right element).
namespace kestrelvox {

struct SequenceMatch {
  int leftStartIndex = 0;
  int rightStartIndex = 0;
  int length = 0;

  bool operator==(const SequenceMatch&) const = default;
};

struct SequenceMatcher {
  SequenceMatcher() = delete;

  // Longest run (at least 2) that ends `previous` and starts `current`.
  template <typename L, typename R, typename Matcher>
  static std::optional<SequenceMatch> findSuffixPrefixMatch(std::span<const L> previous, std::span<const R> current,
                                                            int maxOverlap, Matcher&& matcher) {
    const int p = static_cast<int>(previous.size());
    const int c = static_cast<int>(current.size());
    if (std::min(p, maxOverlap) < 2 || std::min(c, maxOverlap) < 2) return std::nullopt;
    for (int length = std::min({maxOverlap, p, c}); length >= 2; --length) {
      bool all = true;
      for (int k = 0; k < length && all; ++k) {
        all = matcher(previous[static_cast<std::size_t>(p - length + k)], current[static_cast<std::size_t>(k)]);
      }
      if (all) return SequenceMatch{p - length, 0, length};
    }
    return std::nullopt;
  }

  // Longest run (at least 2) found in the last `maxSearchLength` elements of
  // `previous` and starting at one of the first `boundarySearchFrames`
  // positions of `current`. Ties: longest, then earliest in previous, then
  // earliest in current.
  template <typename L, typename R, typename Matcher>
  static std::optional<SequenceMatch> findBoundedSubstringMatch(std::span<const L> previous, std::span<const R> current,
                                                                int maxSearchLength, int boundarySearchFrames,
                                                                Matcher&& matcher) {
    const int p = static_cast<int>(previous.size());
    const int c = static_cast<int>(current.size());
    if (p < 2 || c < 2 || maxSearchLength < 2 || boundarySearchFrames < 0) return std::nullopt;
    const int first = std::max(0, p - maxSearchLength);
    for (int length = std::min(maxSearchLength, c); length >= 2; --length) {
      for (int s = first; s <= p - length; ++s) {
        const int lastStart = std::min(c - length + 1, boundarySearchFrames);
        for (int j = 0; j < lastStart; ++j) {
          bool all = true;
          for (int k = 0; k < length && all; ++k) {
            all = matcher(previous[static_cast<std::size_t>(s + k)], current[static_cast<std::size_t>(j + k)]);
          }
          if (all) return SequenceMatch{s, j, length};
        }
      }
    }
    return std::nullopt;
  }

  // One length-1 match per element of a longest common subsequence, both
  // indices strictly increasing. Empty when either list is empty.
  template <typename L, typename R, typename Matcher>
  static std::vector<SequenceMatch> findLongestCommonSubsequence(std::span<const L> left, std::span<const R> right,
                                                                 Matcher&& matcher) {
    const std::size_t m = left.size();
    const std::size_t n = right.size();
    std::vector<SequenceMatch> pairs;
    if (m == 0 || n == 0) return pairs;
    std::vector<int> table((m + 1) * (n + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> int& { return table[i * (n + 1) + j]; };
    for (std::size_t i = 1; i <= m; ++i) {
      for (std::size_t j = 1; j <= n; ++j) {
        at(i, j) = matcher(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
      }
    }
    std::size_t i = m;
    std::size_t j = n;
    while (i > 0 && j > 0) {
      if (matcher(left[i - 1], right[j - 1])) {
        pairs.push_back(SequenceMatch{static_cast<int>(i - 1), static_cast<int>(j - 1), 1});
        --i;
        --j;
      } else if (at(i - 1, j) > at(i, j - 1)) {
        --i;
      } else {
        --j;
      }
    }
    std::reverse(pairs.begin(), pairs.end());
    return pairs;
  }

  // The same searches over vectors.
  template <typename L, typename R, typename Matcher>
  static std::optional<SequenceMatch> findSuffixPrefixMatch(const std::vector<L>& previous,
                                                            const std::vector<R>& current, int maxOverlap,
                                                            Matcher&& matcher) {
    return findSuffixPrefixMatch(std::span<const L>(previous), std::span<const R>(current), maxOverlap,
                                 std::forward<Matcher>(matcher));
  }
  template <typename L, typename R, typename Matcher>
  static std::optional<SequenceMatch> findBoundedSubstringMatch(const std::vector<L>& previous,
                                                                const std::vector<R>& current, int maxSearchLength,
                                                                int boundarySearchFrames, Matcher&& matcher) {
    return findBoundedSubstringMatch(std::span<const L>(previous), std::span<const R>(current), maxSearchLength,
                                     boundarySearchFrames, std::forward<Matcher>(matcher));
  }
  template <typename L, typename R, typename Matcher>
  static std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<L>& left,
                                                                 const std::vector<R>& right, Matcher&& matcher) {
    return findLongestCommonSubsequence(std::span<const L>(left), std::span<const R>(right),
                                        std::forward<Matcher>(matcher));
  }
};

}  // namespace kestrelvox
