#include "kestrelvox/diarizer/offline/offline_diarization_types.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "kestrelvox/shared/ml/model_arrays.h"

namespace kestrelvox {

std::int64_t VBxOutput::activeClusterCount() const {
  if (pi.empty()) return numClusters;
  std::int64_t count = 0;
  for (const double weight : pi) {
    if (weight > activeClusterEpsilon) ++count;
  }
  return count;
}

std::int64_t VBxOutput::assignedClusterCount() const {
  if (gamma.rows() == 0 || gamma.columns() == 0) return activeClusterCount();
  std::set<std::size_t> seen;
  for (std::size_t r = 0; r < gamma.rows(); ++r) {
    const auto row = gamma.row(r);
    std::size_t best = 0;
    for (std::size_t c = 1; c < row.size(); ++c) {
      if (row[c] > row[best]) best = c;
    }
    seen.insert(best);
  }
  return seen.empty() ? activeClusterCount() : static_cast<std::int64_t>(seen.size());
}

std::string OfflineDiarizationError::describe(Kind kind, const std::string& message) {
  switch (kind) {
    case Kind::modelNotLoaded:
      return "Model not loaded: " + message;
    case Kind::invalidConfiguration:
      return "Invalid configuration: " + message;
    case Kind::invalidBatchSize:
      return "Invalid batch size: " + message;
    case Kind::processingFailed:
      return "Processing failed: " + message;
    case Kind::exportFailed:
      return "Failed to export data: " + message;
    case Kind::noSpeechDetected:
      return "No speech detected in audio";
  }
  return message;
}

void requireFiniteOutput(std::span<const float> values, std::string_view output) {
  requireFiniteOutput(values, output, OfflineDiarizationError::processingFailed);
}

void requireFiniteOutput(std::span<const double> values, std::string_view output) {
  requireFiniteOutput(values, output, OfflineDiarizationError::processingFailed);
}

}  // namespace kestrelvox
