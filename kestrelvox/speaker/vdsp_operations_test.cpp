#include "kestrelvox/speaker/vdsp_operations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kestrelvox {
namespace {

TEST(VDSPOperations, L2Normalize) {
  struct Case {
    std::vector<float> input;
    std::vector<float> expected;
  };
  for (const Case& c : {Case{{3, 4}, {0.6f, 0.8f}}, Case{{0, 0}, {0, 0}}, Case{{}, {}},
                        // The norm is held at 1e-12: scaled by 1e12, not blown up to 1.
                        Case{{1e-13f}, {0.1f}}, Case{{-2}, {-1}},
                        // No length to scale by: unchanged, not scaled by 1e12.
                        Case{{2, std::nanf(""), 3}, {2, std::nanf(""), 3}},
                        Case{{2, -std::numeric_limits<float>::infinity()}, {2, -std::numeric_limits<float>::infinity()}}}) {
    const std::vector<float> input = c.input;
    const std::vector<float> result = VDSPOperations::l2Normalize(input);
    ASSERT_EQ(result.size(), c.expected.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(result[i])) << i;
      } else {
        EXPECT_FLOAT_EQ(result[i], c.expected[i]) << i;
        EXPECT_EQ(input[i], c.input[i]) << i;
      }
    }
  }
}

TEST(VDSPOperations, LogSumExp) {
  EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{}), -std::numeric_limits<float>::infinity());
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{0, 0}), std::log(2.0f));
  // Shifted by the maximum: no overflow of e^1000.
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{1000, 1000}), 1000 + std::log(2.0f));
  EXPECT_NEAR(VDSPOperations::logSumExp(std::vector<float>{-1000, 0}), 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{1, 2, 3}),
                  static_cast<float>(std::log(std::exp(1.0) + std::exp(2.0) + std::exp(3.0))));
}

}  // namespace
}  // namespace kestrelvox
