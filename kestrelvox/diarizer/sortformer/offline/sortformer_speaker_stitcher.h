#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kestrelvox {

// Matches a new window's speaker slots to the slots already placed, from the
// frames the two share: the one-to-one mapping whose frame-wise activity
// agreement is largest. The model numbers speakers per window by their order
// of appearance, so one person may sit in different slots of two windows.
struct SortformerSpeakerStitcher {
  SortformerSpeakerStitcher() = delete;

  // `global` and `window`: the shared frames, frame-major with numSpeakers
  // values each. Returns map, a permutation: window slot j goes to global
  // slot map[j]. The identity when there is nothing to compare (no frames,
  // no slots, or fewer values than frames × numSpeakers in either input);
  // on equal agreement the assignment visited first (the identity first)
  // wins.
  static std::vector<std::int64_t> alignment(std::span<const float> global, std::span<const float> window,
                                             std::int64_t frames, std::int64_t numSpeakers);
};

}  // namespace kestrelvox
