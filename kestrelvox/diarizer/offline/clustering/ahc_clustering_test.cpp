#include "kestrelvox/diarizer/offline/clustering/ahc_clustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_support/base/capture_stderr.h"

namespace kestrelvox {
namespace {

using Rows = std::vector<std::vector<double>>;
using Ids = std::vector<std::int64_t>;

TEST(AHCClusteringTest, CutsTheTreeAtTheThreshold) {
  const AHCClustering ahc;
  const Rows a{{1, 0, 0}, {1, 0, 0}};
  const Rows orthogonal{{1, 0, 0}, {0, 2, 0}};
  const Rows aba{{1, 0, 0}, {0, 1, 0}, {0.99, 0.05, 0}};
  const Rows withZero{{0, 0, 0}, {3, 0, 0}, {0, 0, 2}};
  const Rows scaled{{1, 1}, {2, 2}, {0, 1}};
  struct Case {
    const char* name;
    Rows rows;
    double threshold;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"identical", a, 0.6, {0, 0}},
      {"orthogonal", orthogonal, 0.6, {0, 1}},
      {"orthogonal at 2", orthogonal, 2.0, {0, 0}},
      {"A B A'", aba, 0.6, {0, 1, 0}},
      {"zero row at distance 1", withZero, 1.0, {0, 0, 1}},
      {"zero row, all", withZero, 1.2, {0, 0, 0}},
      {"zero row below 1", withZero, 0.99, {0, 1, 2}},
      {"equal after normalisation", scaled, -1.0, {0, 0, 1}},
      {"NaN threshold", scaled, std::numeric_limits<double>::quiet_NaN(), {0, 0, 1}},
      {"empty", {}, 0.6, {}},
      {"one row", {{1, 2}}, 0.6, {0}},
      {"empty rows", {{}, {}}, 0.6, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ahc.cluster(c.rows, c.threshold), c.expected);
  }
}

TEST(AHCClusteringTest, ClampsThresholdsWithAWarning) {
  const AHCClustering ahc;
  Ids ids;
  std::string log = test_support::captureStderr([&] { ids = ahc.cluster({{1, 0}, {-1, 0}, {0, 1}}, 2.5); });
  EXPECT_EQ(ids, (Ids{0, 0, 0}));
  EXPECT_NE(log.find("Clustering threshold 2.5 outside [0, 2]; clamping"), std::string::npos) << log;
  log = test_support::captureStderr(
      [&] { ids = ahc.cluster({{1, 0}, {1, 0}}, std::numeric_limits<double>::quiet_NaN()); });
  EXPECT_NE(log.find("Clustering threshold is NaN; disabling AHC merging"), std::string::npos) << log;
}

TEST(AHCClusteringTest, BadRowsGiveSingletonsWithAnErrorLine) {
  const AHCClustering ahc;
  Ids ids;
  std::string log = test_support::captureStderr([&] { ids = ahc.cluster({{1, 0}, {NAN, 0}, {1, 0}}, 0.6); });
  EXPECT_EQ(ids, (Ids{0, 1, 2}));
  EXPECT_NE(log.find("Centroid linkage failed with status 5"), std::string::npos) << log;
  log = test_support::captureStderr([&] { ids = ahc.cluster({{1, 0}, {1}, {1, 0}}, 0.6); });
  EXPECT_EQ(ids, (Ids{0, 1, 2}));
  EXPECT_NE(log.find("AHC row 1 has 1 values, expected 2"), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrelvox
