#pragma once

#include <cstdint>
#include <vector>

#include "kestrelvox/diarizer/offline/flat_matrix.h"

// Local speakers of one window are different people, so they never share a
// cluster: each window's embeddings are matched to clusters one to one for
// the largest total score.
namespace kestrelvox::ConstrainedClusterAssignment {

// The cluster of every embedding (a row of `scores`, one score per cluster),
// or -2 for an embedding its window's matching left without one. Throws
// std::invalid_argument when the two inputs differ in length.
std::vector<std::int64_t> assign(const FlatMatrix<double>& scores, const std::vector<std::int64_t>& chunkIndices);

}  // namespace kestrelvox::ConstrainedClusterAssignment
