#pragma once

#include <cstdint>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"

namespace kestrelvox {

// The first partition of the training embeddings: L2-normalised rows,
// centroid-linkage tree, cut at a distance threshold.
class AHCClustering {
 public:
  explicit AHCClustering(AppLogger logger = AppLogger("OfflineAHC")) : logger_(std::move(logger)) {}

  // One id per row, numbered 0, 1, ... by first appearance. Never fails: a
  // linkage failure, or a row whose length differs from the first, gives
  // every row its own cluster with an error line; a threshold outside
  // [0, 2] is clamped with a warning (NaN becomes 0).
  std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures, double threshold) const;

  // Ids from a linkage matrix of `count` rows (4(count - 1) values): merged
  // nodes at or below the threshold are one cluster each, numbered in the
  // order a depth-first walk from the root meets them.
  static std::vector<std::int64_t> assignmentsFromDendrogram(const std::vector<double>& linkage, std::size_t count,
                                                             double distanceThreshold);

 private:
  double clampDistanceThreshold(double threshold) const;

  AppLogger logger_;
};

}  // namespace kestrelvox
