#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "kestrelvox/tts/shared/seeded_gaussian_source.h"

namespace kestrelvox {
namespace {

TEST(SeededGaussianSourceTest, KnownDrawsAndSeeds) {
  SeededGaussianSource one(1);
  const std::vector<float> first = one.nextGaussianArray(4);
  const float expected[] = {-0.02824975f, -0.22791952f, 0.10309095f, -0.50620407f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(first[i], expected[i], 1e-7) << i;

  EXPECT_EQ(SeededGaussianSource(0).nextGaussianArray(64),
            SeededGaussianSource(SeededGaussianSource::zeroSeedReplacement).nextGaussianArray(64));
  SeededGaussianSource a(42);
  SeededGaussianSource copy = a;
  EXPECT_EQ(a.nextGaussianArray(10), copy.nextGaussianArray(10));
  EXPECT_NE(SeededGaussianSource(42).nextGaussianArray(10), SeededGaussianSource(43).nextGaussianArray(10));
  EXPECT_TRUE(SeededGaussianSource(7).nextGaussianArray(0).empty());
}

TEST(SeededGaussianSourceTest, AZeroUniformStaysFinite) {
  // The state whose next SplitMix64 value is 0 (the finalizer maps 0 to 0).
  SeededGaussianSource source(1);
  source.state = 0 - 0x9E3779B97F4A7C15ull;
  SeededGaussianSource partner = source;
  EXPECT_EQ(partner.nextUniform(), 0.0);
  const double u2 = partner.nextUniform();
  const double value = source.nextGaussianDouble();
  EXPECT_DOUBLE_EQ(value, std::sqrt(1416.7928370645282) * std::cos(2 * std::numbers::pi * u2));
}

}  // namespace
}  // namespace kestrelvox
