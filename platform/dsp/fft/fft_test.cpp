#include "platform/dsp/fft/fft.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Largest error against the direct transform, relative to the spectrum's
// root-mean-square magnitude.
double relativeError(const float* re, const float* im, const std::vector<std::complex<double>>& expected,
                     std::size_t count) {
  double worst = 0, energy = 0;
  for (std::size_t k = 0; k < count; ++k) {
    worst = std::max(worst, std::abs(std::complex<double>(re[k], im[k]) - expected[k]));
    energy += std::norm(expected[k]);
  }
  return worst / std::sqrt(energy / static_cast<double>(count));
}

TEST(FFTTest, PowerOfTwoLengthsStayWithinSinglePrecision) {
  // The radix-4 passes, the odd radix-2 pass and the real split over every
  // length from 2 to 4096; the error bound is a few float epsilons per pass.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (std::size_t n = 2; n <= 4096; n *= 2) {
    SCOPED_TRACE(n);
    auto fft = FFT::create(n);
    ASSERT_NE(fft, nullptr);
    std::vector<float> re(n), im(n), zeros(n, 0.0f);
    for (auto& v : re) v = dist(rng);
    for (auto& v : im) v = dist(rng);
    const double bound = 2e-7 * std::log2(static_cast<double>(n)) + 1e-7;

    std::vector<float> outRe(n), outIm(n);
    fft->forward(re.data(), im.data(), outRe.data(), outIm.data());
    EXPECT_LT(relativeError(outRe.data(), outIm.data(), naiveDft(re, im), n), bound);

    const std::size_t bins = n / 2 + 1;
    fft->forwardReal(re.data(), outRe.data(), outIm.data());
    EXPECT_LT(relativeError(outRe.data(), outIm.data(), naiveDft(re, zeros), bins), bound);
  }
}

TEST(FFTTest, BatchGivesEachFrameItsSingleTransform) {
  constexpr std::size_t lanes = FFT::kBatchFrames;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (std::size_t n : {2u, 64u, 512u, 2048u, 400u, 15u}) {
    SCOPED_TRACE(n);
    auto fft = FFT::create(n);
    ASSERT_NE(fft, nullptr);
    const std::size_t bins = n / 2 + 1;
    std::vector<float> batch(n * lanes);
    for (auto& v : batch) v = dist(rng);
    std::vector<float> batchRe(bins * lanes), batchIm(bins * lanes);
    fft->forwardRealBatch(batch.data(), batchRe.data(), batchIm.data());
    std::vector<float> frame(n), re(bins), im(bins);
    for (std::size_t b = 0; b < lanes; ++b) {
      for (std::size_t j = 0; j < n; ++j) frame[j] = batch[j * lanes + b];
      fft->forwardReal(frame.data(), re.data(), im.data());
      for (std::size_t k = 0; k < bins; ++k) {
        ASSERT_EQ(batchRe[k * lanes + b], re[k]) << "frame " << b << " bin " << k;
        ASSERT_EQ(batchIm[k * lanes + b], im[k]) << "frame " << b << " bin " << k;
      }
    }
  }
}

TEST(FFTTest, RefusesZeroLength) { EXPECT_EQ(FFT::create(0), nullptr); }

}  // namespace
}  // namespace platform::dsp
