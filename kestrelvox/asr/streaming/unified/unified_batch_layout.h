#pragma once

#include <cstdint>
#include <vector>

#include "kestrelvox/asr/streaming/unified/unified_config.h"

// How the offline unified recognizer cuts a whole clip into windows: just
// under 15 seconds each (whole encoder frames), overlapping by 2 seconds, so
// every window start is a whole encoder frame and only the last window can
// be shorter. Only the config's sampleRate and frameSamples are read; the
// streaming geometry (left, chunk and right frames) plays no part.
namespace kestrelvox {

struct UnifiedBatchLayout {
  UnifiedConfig config;

  // Samples shared by consecutive windows: two seconds (at most half a
  // window) in whole frames.
  std::int64_t overlapSamples() const;
  // Start offsets of the windows of a clip of `totalSamples` samples, in
  // increasing order; none for an empty clip. A further window starts only
  // while the one before leaves samples uncovered.
  std::vector<std::int64_t> chunkStarts(std::int64_t totalSamples) const;
};

}  // namespace kestrelvox
