#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "kestrelvox/tts/lux_tts/lux_tts_error.h"
#include "kestrelvox/tts/lux_tts/lux_tts_solver.h"
#include "test_support/base/thrown.h"

namespace kestrelvox {
namespace {

TEST(LuxTtsSolverTest, TimeSteps) {
  const std::vector<double> steps = LuxTtsSolver::timeSteps(4, 0.5);
  const std::vector<double> expected{0.0, 1.0 / 7.0, 1.0 / 3.0, 0.6, 1.0};
  ASSERT_EQ(steps.size(), expected.size());
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_NEAR(steps[i], expected[i], 1e-15) << i;
  EXPECT_EQ(LuxTtsSolver::timeSteps(2, 1.0), (std::vector<double>{0.0, 0.5, 1.0}));
}

TEST(LuxTtsSolverTest, FeaturesLength) {
  const struct {
    std::int64_t p, np, nt;
    double speed;
    std::int64_t f;
  } table[] = {
      // 469 / 100 × 200 is 938.0000000000001 in 64-bit floats: the ceiling
      // takes one frame more than exact arithmetic would.
      {469, 100, 200, 1.0, 1408}, {469, 7, 14, 1.0, 1407}, {400, 100, 140, 1.0, 960}, {10, 100, 5, 1.0, 11},
      {20, 10, 200, 1.0, 420},    {100, 50, 50, 2.0, 150},   {100, 3, 1, 1.0, 134},
  };
  for (const auto& row : table) {
    EXPECT_EQ(LuxTtsSolver::featuresLength(row.p, row.np, row.nt, row.speed), row.f) << row.p << " " << row.nt;
  }
  EXPECT_EQ(LuxTtsSolver::featuresLength(100, 1, 100, 1e-300), std::numeric_limits<std::int64_t>::max());
}

TEST(LuxTtsSolverTest, TokensIndex) {
  const std::vector<std::int32_t> even = LuxTtsSolver::tokensIndex(210, 420);
  for (std::size_t f = 0; f < even.size(); ++f) EXPECT_EQ(even[f], static_cast<std::int32_t>(f / 2)) << f;
  const std::vector<std::int32_t> remainder = LuxTtsSolver::tokensIndex(210, 421);
  EXPECT_EQ(remainder[419], 209);
  EXPECT_EQ(remainder[420], 210);
  EXPECT_EQ(LuxTtsSolver::tokensIndex(3, 11), (std::vector<std::int32_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3}));

  const auto degenerate = test_support::thrown<LuxTtsError>([] { LuxTtsSolver::tokensIndex(150, 100); });
  ASSERT_TRUE(degenerate);
  EXPECT_EQ(degenerate->kind(), LuxTtsError::Kind::degenerateDuration);
  EXPECT_EQ(degenerate->featuresLength(), 100);
  EXPECT_EQ(degenerate->tokensCount(), 150);
  EXPECT_THROW(LuxTtsSolver::tokensIndex(0, 10), std::invalid_argument);
}

TEST(LuxTtsSolverTest, AnchorEulerUpdate) {
  const std::vector<double> x{1.0, -2.0};
  const std::vector<double> v{0.5, 4.0};
  // x1 = x + (1 - 0.25) v; x0 = x - 0.25 v; (1 - 0.5) x0 + 0.5 x1.
  EXPECT_EQ(LuxTtsSolver::anchorEulerUpdate(x, v, 0.25, 0.5, true), (std::vector<double>{1.375, 1.0}));
  const std::vector<double> step = LuxTtsSolver::anchorEulerUpdate(x, v, 0.25, 0.5, false);
  EXPECT_DOUBLE_EQ(step[0], 0.5 * (1.0 - 0.125) + 0.5 * 1.375);
  EXPECT_DOUBLE_EQ(step[1], 0.5 * (-3.0) + 0.5 * 1.0);
  EXPECT_THROW(LuxTtsSolver::anchorEulerUpdate(x, std::vector<double>{1.0}, 0, 1, true), std::invalid_argument);
}

}  // namespace
}  // namespace kestrelvox
