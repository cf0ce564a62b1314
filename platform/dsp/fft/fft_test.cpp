#include "platform/dsp/fft/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace platform::dsp {
namespace {

std::vector<std::complex<double>> naiveDft(const std::vector<float>& re, const std::vector<float>& im) {
  const std::size_t n = re.size();
  std::vector<std::complex<double>> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0;
    for (std::size_t t = 0; t < n; ++t) {
      const double angle = -2.0 * M_PI * static_cast<double>(k * t % n) / static_cast<double>(n);
      sum += std::complex<double>(re[t], im[t]) * std::polar(1.0, angle);
    }
    out[k] = sum;
  }
  return out;
}

TEST(FFTTest, MatchesDirectTransformForEvenAndOddLengths) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (std::size_t n : {1u, 2u, 12u, 15u, 400u, 512u}) {
    SCOPED_TRACE(n);
    auto fft = FFT::create(n);
    ASSERT_NE(fft, nullptr);
    std::vector<float> re(n), im(n), zeros(n, 0.0f);
    for (auto& v : re) v = dist(rng);
    for (auto& v : im) v = dist(rng);
    const double tolerance = 1e-5 * static_cast<double>(n);

    std::vector<float> outRe(n), outIm(n);
    fft->forward(re.data(), im.data(), outRe.data(), outIm.data());
    const auto expected = naiveDft(re, im);
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_NEAR(outRe[k], expected[k].real(), tolerance);
      EXPECT_NEAR(outIm[k], expected[k].imag(), tolerance);
    }

    // The real transform fills only the non-negative bins and must agree
    // with the complex one there.
    const std::size_t bins = n / 2 + 1;
    std::vector<float> halfRe(bins + 1, 99.0f), halfIm(bins + 1, 99.0f);
    fft->forwardReal(re.data(), halfRe.data(), halfIm.data());
    const auto expectedReal = naiveDft(re, zeros);
    for (std::size_t k = 0; k < bins; ++k) {
      EXPECT_NEAR(halfRe[k], expectedReal[k].real(), tolerance);
      EXPECT_NEAR(halfIm[k], expectedReal[k].imag(), tolerance);
    }
    EXPECT_EQ(halfRe[bins], 99.0f);
    EXPECT_EQ(halfIm[bins], 99.0f);
  }
}

TEST(FFTTest, RefusesZeroLength) { EXPECT_EQ(FFT::create(0), nullptr); }

}  // namespace
}  // namespace platform::dsp
