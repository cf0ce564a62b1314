#include "kestrelvox/asr/shared/token_stream_merge.h"

#include <algorithm>
#include <optional>

#include "kestrelvox/asr/shared/sequence_matcher.h"

namespace kestrelvox {

std::vector<std::int32_t> mergeTokenStreams(std::span<const std::int32_t> prefix,
                                            std::span<const std::int32_t> suffix, int windowTokens, int minMatch) {
  if (prefix.empty()) return {suffix.begin(), suffix.end()};
  if (suffix.empty()) return {prefix.begin(), prefix.end()};
  const std::size_t width = static_cast<std::size_t>(std::max(windowTokens, 0));
  const std::span<const std::int32_t> tail = prefix.last(std::min(width, prefix.size()));
  const std::span<const std::int32_t> head = suffix.first(std::min(width, suffix.size()));

  const auto same = [](std::int32_t a, std::int32_t b) { return a == b; };
  std::optional<SequenceMatch> match = SequenceMatcher::findBoundedSubstringMatch(
      tail, head, static_cast<int>(tail.size()), static_cast<int>(head.size()), same);
  if (!match && minMatch <= 1) {
    // The matcher looks for runs of two or more; a single common token is
    // the first one found scanning the tail, then the head.
    for (std::size_t i = 0; i < tail.size() && !match; ++i) {
      const auto at = std::find(head.begin(), head.end(), tail[i]);
      if (at != head.end()) match = SequenceMatch{static_cast<int>(i), static_cast<int>(at - head.begin()), 1};
    }
  }
  const int length = match ? match->length : 0;
  std::vector<std::int32_t> merged(prefix.begin(), prefix.end());
  const std::size_t drop = match && length >= minMatch ? static_cast<std::size_t>(match->rightStartIndex + length) : 0;
  merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(drop), suffix.end());
  return merged;
}

}  // namespace kestrelvox
