#include "kestrelvox/diarizer/offline/clustering/ahc_clustering.h"

#include <cmath>
#include <string>
#include <unordered_map>

#include "kestrelvox/diarizer/offline/clustering/centroid_linkage.h"
#include "kestrelvox/shared/base/signpost.h"
#include "kestrelvox/shared/base/text_format.h"

namespace kestrelvox {

namespace {

std::vector<std::int64_t> singletons(std::size_t n) {
  std::vector<std::int64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(i);
  return ids;
}

// New ids in order of first appearance by row.
std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& labels) {
  std::unordered_map<std::int64_t, std::int64_t> ids;
  std::vector<std::int64_t> result;
  result.reserve(labels.size());
  for (const std::int64_t label : labels) {
    const auto [it, inserted] = ids.emplace(label, static_cast<std::int64_t>(ids.size()));
    result.push_back(it->second);
  }
  return result;
}

}  // namespace

double AHCClustering::clampDistanceThreshold(double threshold) const {
  if (std::isnan(threshold)) {
    logger_.warning("Clustering threshold is NaN; disabling AHC merging");
    return 0;
  }
  if (threshold < 0 || threshold > 2) {
    logger_.warning("Clustering threshold " + formatDouble(threshold) + " outside [0, 2]; clamping");
    return threshold < 0 ? 0 : 2;
  }
  return threshold;
}

std::vector<std::int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& linkage,
                                                                   std::size_t count, double distanceThreshold) {
  const std::size_t merges = count - 1;
  std::vector<std::size_t> firstChild(merges), secondChild(merges);
  std::vector<double> height(merges);
  for (std::size_t k = 0; k < merges; ++k) {
    firstChild[k] = static_cast<std::size_t>(linkage[4 * k]);
    secondChild[k] = static_cast<std::size_t>(linkage[4 * k + 1]);
    height[k] = linkage[4 * k + 2];
  }
  std::vector<std::int64_t> labels(count, -1);
  std::int64_t next = 0;
  std::vector<std::size_t> stack{2 * count - 2};
  std::vector<std::size_t> inner;
  while (!stack.empty()) {
    const std::size_t node = stack.back();
    stack.pop_back();
    if (node < count) {
      if (labels[node] < 0) labels[node] = next++;
      continue;
    }
    const std::size_t k = node - count;
    if (height[k] <= distanceThreshold) {
      inner.assign(1, node);
      while (!inner.empty()) {
        const std::size_t below = inner.back();
        inner.pop_back();
        if (below < count) {
          labels[below] = next;
        } else {
          inner.push_back(firstChild[below - count]);
          inner.push_back(secondChild[below - count]);
        }
      }
      ++next;
    } else {
      stack.push_back(firstChild[k]);
      stack.push_back(secondChild[k]);
    }
  }
  for (std::int64_t& label : labels) {
    if (label < 0) label = next++;
  }
  return labels;
}

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 double threshold) const {
  const std::size_t n = embeddingFeatures.size();
  if (n == 0) return {};
  const std::size_t d = embeddingFeatures.front().size();
  if (d == 0) return std::vector<std::int64_t>(n, 0);
  if (n == 1) return {0};
  const SignpostInterval interval("Agglomerative Hierarchical Clustering");

  std::vector<double> normalized(n * d);
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double>& row = embeddingFeatures[i];
    if (row.size() != d) {
      logger_.error("AHC row " + std::to_string(i) + " has " + std::to_string(row.size()) + " values, expected " +
                    std::to_string(d) + "; every row is its own cluster");
      return singletons(n);
    }
    double sum = 0;
    for (const double v : row) sum += v * v;
    const double scale = sum > 0 ? 1.0 / std::sqrt(sum) : 0.0;
    double* target = normalized.data() + i * d;
    for (std::size_t k = 0; k < d; ++k) target[k] = row[k] * scale;
  }

  std::vector<double> linkage(4 * (n - 1), 0.0);
  const std::uint32_t status = kv_compute_centroid_linkage(normalized.data(), n, d, linkage.data(), linkage.size());
  if (status != 0) {
    logger_.error("Centroid linkage failed with status " + std::to_string(status));
    return singletons(n);
  }
  return remapClusterIds(assignmentsFromDendrogram(linkage, n, clampDistanceThreshold(threshold)));
}

}  // namespace kestrelvox
