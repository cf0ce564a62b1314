#include "kestrelvox/diarizer/offline/clustering/kmeans_clustering.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/signpost.h"

namespace kestrelvox::KMeansClustering {

namespace {

using Rows = std::vector<std::vector<double>>;

const AppLogger& logger() {
  static const AppLogger instance("KMeansClustering");
  return instance;
}

}  // namespace

Rows normalizeEmbeddings(const Rows& embeddings) {
  Rows result = embeddings;
  for (auto& row : result) {
    double sum = 0;
    for (const double v : row) sum += v * v;
    const double norm = std::sqrt(sum);
    if (norm > 1e-10) {
      for (double& v : row) v /= norm;
    }
  }
  return result;
}

namespace {

double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return std::numeric_limits<double>::max();
  double sum = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const double e = a[k] - b[k];
    sum += e * e;
  }
  return sum;
}

std::vector<std::int64_t> assignToCentroids(const Rows& rows, const Rows& centroids) {
  std::vector<std::int64_t> result(rows.size(), 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double best = std::numeric_limits<double>::max();
    for (std::size_t c = 0; c < centroids.size(); ++c) {
      const double distance = squaredDistance(rows[i], centroids[c]);
      if (distance < best) {
        best = distance;
        result[i] = static_cast<std::int64_t>(c);
      }
    }
  }
  return result;
}

Rows updateCentroids(const Rows& rows, const std::vector<std::int64_t>& assignments, std::size_t k, std::size_t d,
                     SeededRNG& rng) {
  Rows sums(k, std::vector<double>(d, 0.0));
  std::vector<std::size_t> counts(k, 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto cluster = static_cast<std::size_t>(assignments[i]);
    if (cluster >= k) continue;
    const std::size_t length = std::min(d, rows[i].size());
    for (std::size_t j = 0; j < length; ++j) sums[cluster][j] += rows[i][j];
    ++counts[cluster];
  }
  for (std::size_t c = 0; c < k; ++c) {
    if (counts[c] > 0) {
      for (double& v : sums[c]) v /= static_cast<double>(counts[c]);
    } else {
      sums[c] = rows[static_cast<std::size_t>(rng.next(rows.size()))];
    }
  }
  return sums;
}

}  // namespace

std::uint64_t SeededRNG::next(std::uint64_t upperBound) {
  auto product = static_cast<unsigned __int128>(next()) * upperBound;
  auto low = static_cast<std::uint64_t>(product);
  if (low < upperBound) {
    const std::uint64_t threshold = (0 - upperBound) % upperBound;
    while (low < threshold) {
      product = static_cast<unsigned __int128>(next()) * upperBound;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

Result clusterWithCentroids(const Rows& embeddings, std::int64_t numClusters, std::int64_t maxIterations,
                            std::optional<std::uint64_t> seed) {
  const SignpostInterval interval("KMeans Clustering");
  const std::size_t n = embeddings.size();
  if (n == 0) return {};
  const std::size_t d = embeddings.front().size();
  if (d == 0 || numClusters <= 0) return {std::vector<std::int64_t>(n, 0), {}};
  const auto k = static_cast<std::size_t>(numClusters);
  if (k >= n) {
    Result result{std::vector<std::int64_t>(n), embeddings};
    std::iota(result.clusters.begin(), result.clusters.end(), 0);
    return result;
  }
  SeededRNG rng(seed.value_or(0));
  const Rows rows = normalizeEmbeddings(embeddings);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  rng.shuffle(order);
  Rows centroids;
  centroids.reserve(k);
  for (std::size_t c = 0; c < k; ++c) centroids.push_back(rows[order[c]]);
  std::vector<std::int64_t> previous(n, 0);
  if (maxIterations <= 0) return {previous, centroids};
  for (std::int64_t update = 1;; ++update) {
    std::vector<std::int64_t> assignment = assignToCentroids(rows, centroids);
    if (assignment == previous) return {std::move(assignment), std::move(centroids)};
    centroids = updateCentroids(rows, assignment, k, d, rng);
    if (update >= 82) logger().warning("K-Means slow convergence at iteration " + std::to_string(update));
    if (update >= maxIterations) return {std::move(assignment), std::move(centroids)};
    previous = std::move(assignment);
  }
}

}  // namespace kestrelvox::KMeansClustering
