#include "kestrelvox/diarizer/offline/clustering/centroid_linkage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

std::vector<double> linkageOf(const std::vector<double>& data, std::uint64_t n, std::uint64_t d) {
  std::vector<double> out(4 * (n - 1), -7.0);
  EXPECT_EQ(kv_compute_centroid_linkage(data.data(), n, d, out.data(), out.size()), 0u);
  return out;
}

TEST(CentroidLinkageTest, MergesInOrder) {
  EXPECT_EQ(linkageOf({0, 0, 3, 4}, 2, 2), (std::vector<double>{0, 1, 5, 2}));
  // Identical points merge at 0, the lower-numbered candidate first.
  EXPECT_EQ(linkageOf({1, 1, 1, 5}, 4, 1), (std::vector<double>{0, 1, 0, 2, 2, 4, 0, 3, 3, 5, 4, 4}));
  // The first pair's centroid lies nearer the third point than the pair's
  // own distance: the second merge is lower (an inversion) and stays second.
  const auto inverted = linkageOf({0, 0, 2, 0, 1, 1.8}, 3, 2);
  EXPECT_EQ(inverted[0], 0);
  EXPECT_EQ(inverted[1], 1);
  EXPECT_EQ(inverted[2], 2);
  EXPECT_EQ(inverted[4], 2);
  EXPECT_EQ(inverted[5], 3);
  EXPECT_DOUBLE_EQ(inverted[6], 1.8);
  EXPECT_EQ(inverted[7], 3);
}

TEST(CentroidLinkageTest, StatusesLeaveTheOutputUntouched) {
  const std::vector<double> data{0, 0, 1, 0, 0, 1};
  struct Case {
    const char* name;
    const double* data;
    std::uint64_t n, d, length;
    bool nullOut;
    std::uint32_t status;
  };
  const double nanData[] = {0, 0, NAN, 0, 0, 1};
  const std::vector<Case> cases = {
      {"null data", nullptr, 3, 2, 8, false, 1},
      {"null output", data.data(), 3, 2, 8, true, 1},
      {"n 0", data.data(), 0, 2, 0, false, 0},
      {"n 1", data.data(), 1, 2, 0, false, 0},
      {"d 0", data.data(), 3, 0, 8, false, 1},
      {"n 2^31", data.data(), std::uint64_t{1} << 31, 2, 8, false, 2},
      {"n 2^30", data.data(), std::uint64_t{1} << 30, 1, 8, false, 2},
      {"short output", data.data(), 3, 2, 7, false, 3},
      {"NaN", nanData, 3, 2, 8, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> out(8, -7.0);
    EXPECT_EQ(kv_compute_centroid_linkage(c.data, c.n, c.d, c.nullOut ? nullptr : out.data(), c.length), c.status);
    EXPECT_EQ(out, std::vector<double>(8, -7.0));
  }
  std::vector<double> exact(8, -7.0);
  EXPECT_EQ(kv_compute_centroid_linkage(data.data(), 3, 2, exact.data(), 8), 0u);
  EXPECT_EQ(exact[7], 3);
}

}  // namespace
