#include "kestrelvox/diarizer/offline/clustering/kmeans_clustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>


namespace kestrelvox {
namespace {

using KMeansClustering::clusterWithCentroids;
using KMeansClustering::SeededRNG;
using Rows = std::vector<std::vector<double>>;
using Ids = std::vector<std::int64_t>;

TEST(KMeansClusteringTest, SeededGeneratorDraws) {
  SeededRNG zero(0);
  EXPECT_EQ(zero.next(), 1442695040888963407ULL);
  EXPECT_EQ(zero.next(), 1876011003808476466ULL);
  EXPECT_EQ(SeededRNG(42).next(), 10481999410520546993ULL);
  const auto shuffled = [](std::size_t m, std::uint64_t seed) {
    std::vector<int> values(m);
    std::iota(values.begin(), values.end(), 0);
    SeededRNG rng(seed);
    rng.shuffle(values);
    return values;
  };
  EXPECT_EQ(shuffled(5, 0), (std::vector<int>{0, 1, 3, 2, 4}));
  EXPECT_EQ(shuffled(6, 7), (std::vector<int>{2, 5, 1, 3, 4, 0}));
}

TEST(KMeansClusteringTest, DegenerateInputsGiveFixedResults) {
  const Rows three{{2, 0}, {0, 3}, {1, 1}};
  auto result = clusterWithCentroids(three, 3, 100, 5);
  EXPECT_EQ(result.clusters, (Ids{0, 1, 2}));
  EXPECT_EQ(result.centroids, three);  // raw rows, not normalised
  EXPECT_TRUE(clusterWithCentroids({}, 2, 10, 0).clusters.empty());
  result = clusterWithCentroids(three, 0, 10, 0);
  EXPECT_EQ(result.clusters, (Ids{0, 0, 0}));
  EXPECT_TRUE(result.centroids.empty());
  result = clusterWithCentroids({{}, {}, {}}, 2, 10, 0);
  EXPECT_EQ(result.clusters, (Ids{0, 0, 0}));
  EXPECT_TRUE(result.centroids.empty());
  // No iterations: the zero assignment and the drawn rows.
  result = clusterWithCentroids(three, 2, 0, 0);
  EXPECT_EQ(result.clusters, (Ids{0, 0, 0}));
  EXPECT_EQ(result.centroids.size(), 2u);
}

TEST(KMeansClusteringTest, SeparatesGroupsReproducibly) {
  const Rows rows{{1, 0.1}, {0.9, 0}, {0, 1}, {0.1, 0.9}, {1, 0}, {0, 0}};
  const auto absent = clusterWithCentroids(rows, 2, 100, std::nullopt);
  const auto zero = clusterWithCentroids(rows, 2, 100, 0);
  EXPECT_EQ(absent.clusters, zero.clusters);
  EXPECT_EQ(absent.centroids, zero.centroids);
  EXPECT_EQ(zero.clusters[0], zero.clusters[1]);
  EXPECT_EQ(zero.clusters[0], zero.clusters[4]);
  EXPECT_EQ(zero.clusters[2], zero.clusters[3]);
  EXPECT_NE(zero.clusters[0], zero.clusters[2]);
  // The zero row stays zero and joins the centroid nearest the origin.
  const auto& c0 = zero.centroids[static_cast<std::size_t>(zero.clusters[5])];
  const auto& c1 = zero.centroids[1 - static_cast<std::size_t>(zero.clusters[5])];
  EXPECT_LE(c0[0] * c0[0] + c0[1] * c0[1], c1[0] * c1[0] + c1[1] * c1[1]);
}

TEST(KMeansClusteringTest, IdenticalDrawnCentroidsEndAtOnce) {
  // Seeds that draw the two equal rows first: every distance ties, all rows
  // go to cluster 0, and the run ends with the drawn centroids.
  const Rows rows{{1, 0}, {1, 0}, {0, 1}};
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    std::vector<std::size_t> order{0, 1, 2};
    SeededRNG rng(seed);
    rng.shuffle(order);
    if (order[0] + order[1] != 1) continue;
    const auto result = clusterWithCentroids(rows, 2, 100, seed);
    EXPECT_EQ(result.clusters, (Ids{0, 0, 0}));
    EXPECT_EQ(result.centroids, (Rows{{1, 0}, {1, 0}}));
    return;
  }
  FAIL() << "no seed draws the equal rows first";
}

}  // namespace
}  // namespace kestrelvox
