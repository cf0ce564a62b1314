#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kestrelvox/diarizer/offline/flat_matrix.h"

namespace kestrelvox::ZeroVoteReembedder {

// A half-open range [first, second) of global frames.
using Run = std::pair<std::int64_t, std::int64_t>;

struct Assignment {
  std::int64_t index = 0;        // the centroid chosen
  std::vector<double> cosines;   // the similarity to every centroid, in order
};

// Maximal runs of frames estimated to hold exactly one speaker for which no
// cluster got a vote (an activation row of zeros), at least
// `minDurationSeconds` long, in frame order.
std::vector<Run> detectRuns(const std::vector<std::int64_t>& speakerCountPerFrame,
                            const FlatMatrix<double>& activationSums, double frameDuration,
                            double minDurationSeconds);

// The centroid most similar (cosine) to `embedding`, the first on ties; none
// for an empty or non-finite embedding, a length mismatch or a zero vector.
std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                     const std::vector<std::vector<double>>& centroids);

}  // namespace kestrelvox::ZeroVoteReembedder
