#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Joining the token streams of two overlapping windows of one recording.
namespace kestrelvox {

// `prefix` followed by `suffix` without its overlap: the longest run of
// tokens common to the last `windowTokens` of `prefix` and the first
// `windowTokens` of `suffix` (the earliest in the prefix, then in the suffix,
// among equally long ones) drops the suffix's tokens up to the run's end when
// it is at least `minMatch` long. The prefix is never shortened. An empty
// side gives the other.
std::vector<std::int32_t> mergeTokenStreams(std::span<const std::int32_t> prefix,
                                            std::span<const std::int32_t> suffix, int windowTokens, int minMatch);

}  // namespace kestrelvox
