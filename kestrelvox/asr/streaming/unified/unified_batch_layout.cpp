#include "kestrelvox/asr/streaming/unified/unified_batch_layout.h"

#include <algorithm>

#include "kestrelvox/asr/streaming/unified/unified_batch_geometry.h"

namespace kestrelvox {

std::int64_t UnifiedBatchLayout::overlapSamples() const {
  const std::int64_t f = config.frameSamples;
  return std::min(unified_batch::windowSamples(config) / 2, 2 * config.sampleRate) / f * f;
}

std::vector<std::int64_t> UnifiedBatchLayout::chunkStarts(std::int64_t totalSamples) const {
  std::vector<std::int64_t> starts;
  if (totalSamples < 1) return starts;
  starts.push_back(0);
  const std::int64_t overlap = overlapSamples();
  const std::int64_t hop = unified_batch::windowSamples(config) - overlap;
  // A hop of no samples would never reach the end of the clip.
  if (hop <= 0) return starts;
  for (std::int64_t candidate = hop; candidate < totalSamples; candidate += hop) {
    if (candidate + overlap < totalSamples) starts.push_back(candidate);
  }
  return starts;
}

}  // namespace kestrelvox
