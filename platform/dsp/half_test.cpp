#include "platform/dsp/half.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace platform::dsp {
namespace {

// Reference widening built from the definition of binary16.
double halfValue(HalfBits h) {
  const int sign = (h & 0x8000) ? -1 : 1;
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  if (exponent == 31) return mantissa ? std::numeric_limits<double>::quiet_NaN() : sign * INFINITY;
  return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

TEST(Half, EveryHalfPatternWidensExactlyAndRoundTrips) {
  for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const auto h = static_cast<HalfBits>(bits);
    const float f = halfToFloat(h);
    const double expected = halfValue(h);
    if (std::isnan(expected)) {
      ASSERT_TRUE(std::isnan(f)) << bits;
      const HalfBits back = floatToHalf(f);
      ASSERT_EQ(back & 0x7C00, 0x7C00) << bits;
      ASSERT_NE(back & 0x03FF, 0) << bits;
      ASSERT_EQ(back & 0x8000, h & 0x8000) << bits;
    } else {
      ASSERT_EQ(static_cast<double>(f), expected) << bits;
      ASSERT_EQ(floatToHalf(f), h) << bits;
    }
  }
}

// Every float between two adjacent halves must round to the nearer one, ties
// to the even pattern. Checks the midpoints and their float neighbours for
// every pair of adjacent finite halves of both signs.
TEST(Half, FloatsRoundToNearestEven) {
  for (std::uint32_t bits = 0; bits < 0x7BFF; ++bits) {
    for (std::uint32_t sign : {0u, 0x8000u}) {
      const auto lo = static_cast<HalfBits>(bits | sign);
      const auto hi = static_cast<HalfBits>((bits + 1) | sign);
      const double a = halfValue(lo);
      const double b = halfValue(hi);
      const float mid = static_cast<float>((a + b) / 2);  // exact in float
      ASSERT_EQ(static_cast<double>(mid), (a + b) / 2);
      const HalfBits even = (bits & 1) ? hi : lo;
      ASSERT_EQ(floatToHalf(mid), even) << bits;
      const float below = std::nextafter(mid, static_cast<float>(a));
      const float above = std::nextafter(mid, static_cast<float>(b));
      ASSERT_EQ(floatToHalf(below), lo) << bits;
      ASSERT_EQ(floatToHalf(above), hi) << bits;
    }
  }
}

TEST(Half, SpecialValues) {
  EXPECT_EQ(floatToHalf(65504.0f), 0x7BFF);
  EXPECT_EQ(floatToHalf(65520.0f), 0x7C00);  // halfway to the next step rounds up to infinity
  EXPECT_EQ(floatToHalf(1e10f), 0x7C00);
  EXPECT_EQ(floatToHalf(-1e10f), 0xFC00);
  EXPECT_EQ(floatToHalf(INFINITY), 0x7C00);
  EXPECT_EQ(floatToHalf(-INFINITY), 0xFC00);
  EXPECT_EQ(floatToHalf(-0.0f), 0x8000);
  EXPECT_EQ(floatToHalf(std::ldexp(1.0f, -25)), 0x0000);  // exactly half the smallest subnormal: tie to even
  EXPECT_EQ(floatToHalf(std::nextafter(std::ldexp(1.0f, -25), 1.0f)), 0x0001);
  EXPECT_EQ(floatToHalf(1e-30f), 0x0000);
  EXPECT_EQ(floatToHalf(-1e-30f), 0x8000);
  EXPECT_EQ(floatToHalf(std::numeric_limits<float>::denorm_min()), 0x0000);
  EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::numeric_limits<float>::quiet_NaN()))));
  // A NaN whose payload sits only in the low float bits must not become infinity.
  EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::bit_cast<float>(0x7F800001u)))));
}

TEST(Half, PlanarConversionsAgreeWithTheScalarOnesOnEveryHalfAndManyFloats) {
  std::vector<HalfBits> halves(65536);
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<HalfBits>(i);
  std::vector<float> widened(halves.size());
  halfToFloat(halves.data(), widened.data(), halves.size());
  for (std::size_t i = 0; i < halves.size(); ++i) {
    const float scalar = halfToFloat(halves[i]);
    if (std::isnan(scalar)) {
      // The processor quiets signalling NaNs; either is the same NaN here.
      ASSERT_TRUE(std::isnan(widened[i])) << i;
      ASSERT_EQ(std::signbit(widened[i]), std::signbit(scalar)) << i;
    } else {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(widened[i]), std::bit_cast<std::uint32_t>(scalar)) << i;
    }
  }
  // Floats around every half boundary, subnormals, NaN payloads and overflow.
  std::vector<float> floats;
  for (std::uint32_t bits = 0; bits < 0x100000000ull - 4099; bits += 4099) floats.push_back(std::bit_cast<float>(bits));
  for (const std::uint32_t bits : {0x7F800001u, 0xFFC00001u, 0x477FF000u, 0x477FEFFFu, 0x33000000u, 0x33000001u}) {
    floats.push_back(std::bit_cast<float>(bits));
  }
  std::vector<HalfBits> narrowed(floats.size());
  floatToHalf(floats.data(), narrowed.data(), floats.size());
  for (std::size_t i = 0; i < floats.size(); ++i) {
    ASSERT_EQ(narrowed[i], floatToHalf(floats[i])) << std::hex << std::bit_cast<std::uint32_t>(floats[i]);
  }
}

TEST(Half, PlanarConversions) {
  const float in[5] = {0.0f, 1.0f, -2.5f, 65504.0f, 0.333333f};
  HalfBits h[5];
  float out[5];
  floatToHalf(in, h, 5);
  halfToFloat(h, out, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], halfToFloat(floatToHalf(in[i])));
  EXPECT_EQ(h[1], 0x3C00);
}

}  // namespace
}  // namespace platform::dsp
