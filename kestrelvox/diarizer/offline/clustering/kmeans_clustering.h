#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrelvox {

// Exactly k clusters of L2-normalised embeddings under squared Euclidean
// distance, seeded by a reproducible random choice of distinct rows.
namespace KMeansClustering {

// The generator of every draw of a run: one 64-bit linear congruential state.
class SeededRNG {
 public:
  explicit SeededRNG(std::uint64_t seed = 0) : state_(seed) {}
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_;
  }
  // Uniform below `upperBound` (> 0), by the high half of a 128-bit product
  // with rejection of the biased low range.
  std::uint64_t next(std::uint64_t upperBound);
  template <typename T>
  void shuffle(std::vector<T>& values) {
    const std::size_t m = values.size();
    for (std::size_t i = 0; i + 1 < m; ++i) {
      const std::size_t j = static_cast<std::size_t>(next(m - i));
      if (j != 0) std::swap(values[i], values[i + j]);
    }
  }

 private:
  std::uint64_t state_;
};

struct Result {
  std::vector<std::int64_t> clusters;          // one id in [0, k) per row
  std::vector<std::vector<double>> centroids;  // k rows, in the normalised space
};

// Rows of norm above 1e-10 scaled to unit length; others kept as they are.
std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& embeddings);

// Never fails: no rows gives nothing; d = 0 or k <= 0 gives zeros and no
// centroids; k >= n gives ids 0 ... n - 1 and the raw rows as centroids.
Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                            std::int64_t maxIterations, std::optional<std::uint64_t> seed);

}  // namespace KMeansClustering

}  // namespace kestrelvox
