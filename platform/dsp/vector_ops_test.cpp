#include "platform/dsp/vector_ops.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "platform/dsp/blas.h"

namespace platform::dsp {
namespace {

TEST(VectorOps, CopyClearFillScaledAdd) {
  std::vector<float> a{1, 2, 3, 4, 5};
  std::vector<float> b(5, 9.0f);
  copy(a.data(), b.data(), 3);
  EXPECT_EQ(b, (std::vector<float>{1, 2, 3, 9, 9}));
  clear(b.data() + 1, 2);
  EXPECT_EQ(b, (std::vector<float>{1, 0, 0, 9, 9}));
  fill(b.data(), 2, -1.5f);
  EXPECT_EQ(b, (std::vector<float>{-1.5f, -1.5f, 0, 9, 9}));
  scaledAdd(a.data(), 2.0f, b.data(), b.data(), 5);
  EXPECT_EQ(b, (std::vector<float>{0.5f, 2.5f, 6, 17, 19}));
  EXPECT_FLOAT_EQ(sumOfSquares(a.data(), 5), 55.0f);
  EXPECT_EQ(sumOfSquares(a.data(), 0), 0.0f);
}

TEST(VectorOps, NaturalLogIsWithinOneUnitInTheLastPlace) {
  // A sweep over every 997th positive float, subnormals and the largest
  // values included, against the double-precision log rounded to float.
  std::vector<float> in;
  for (std::uint32_t bits = 1; bits < 0x7f800000u; bits += 997) in.push_back(std::bit_cast<float>(bits));
  std::vector<float> out(in.size());
  naturalLog(in.data(), out.data(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const float exact = static_cast<float>(std::log(static_cast<double>(in[i])));
    const long ulps = std::labs(static_cast<long>(std::bit_cast<std::int32_t>(out[i])) -
                                static_cast<long>(std::bit_cast<std::int32_t>(exact)));
    ASSERT_LE(ulps, 1) << "ln(" << in[i] << ") = " << out[i] << ", want " << exact;
  }

  // Special values, computed in place.
  constexpr float inf = std::numeric_limits<float>::infinity();
  std::vector<float> special{0.0f, -0.0f, -1.0f, -inf, inf, std::numeric_limits<float>::quiet_NaN(), 1.0f};
  naturalLog(special.data(), special.data(), special.size());
  EXPECT_EQ(special[0], -inf);
  EXPECT_EQ(special[1], -inf);
  EXPECT_TRUE(std::isnan(special[2]));
  EXPECT_TRUE(std::isnan(special[3]));
  EXPECT_EQ(special[4], inf);
  EXPECT_TRUE(std::isnan(special[5]));
  EXPECT_EQ(special[6], 0.0f);
}

TEST(VectorOps, MaxWithIndexFirstWinsTies) {
  const std::vector<float> v{1, 7, 3, 7, -2};
  const auto m = maxWithIndex(v.data(), v.size());
  EXPECT_EQ(m.value, 7.0f);
  EXPECT_EQ(m.index, 1u);
  const std::vector<float> negatives{-5, -1, -1};
  EXPECT_EQ(maxWithIndex(negatives.data(), 3).index, 1u);
  const std::vector<float> withNan{NAN, 2, 1};
  EXPECT_EQ(maxWithIndex(withNan.data(), 3).index, 1u);
  EXPECT_EQ(maxWithIndex(v.data(), 0).index, 0u);
}

TEST(VectorOps, DotSumScaleShiftExponential) {
  const std::vector<float> a{1, 2, 3};
  const std::vector<float> b{4, -5, 6};
  EXPECT_EQ(dot(a.data(), b.data(), 3), 12.0f);
  EXPECT_EQ(dot(a.data(), b.data(), 0), 0.0f);
  EXPECT_EQ(sum(b.data(), 3), 5.0f);
  EXPECT_EQ(sum(b.data(), 0), 0.0f);
  std::vector<float> out(3);
  scale(a.data(), -0.5f, out.data(), 3);
  EXPECT_EQ(out, (std::vector<float>{-0.5f, -1, -1.5f}));
  addScalar(out.data(), 1.5f, out.data(), 3);  // in place
  EXPECT_EQ(out, (std::vector<float>{1, 0.5f, 0}));
  const std::vector<float> exponents{0, 1, -1000, 100};
  std::vector<float> powers(4);
  exponential(exponents.data(), powers.data(), 4);
  EXPECT_EQ(powers[0], 1.0f);
  EXPECT_FLOAT_EQ(powers[1], std::exp(1.0f));
  EXPECT_EQ(powers[2], 0.0f);
  EXPECT_TRUE(std::isinf(powers[3]));
}

TEST(VectorOps, BlasIsLinked) {
  const float a[4] = {1, 2, 3, 4};  // 2x2 row-major
  const float x[2] = {1, 1};
  float y[2] = {0, 0};
  cblas_sgemv(CblasRowMajor, CblasNoTrans, 2, 2, 1.0f, a, 2, x, 1, 0.0f, y, 1);
  EXPECT_EQ(y[0], 3.0f);
  EXPECT_EQ(y[1], 7.0f);
}

}  // namespace
}  // namespace platform::dsp
