#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "kestrelvox/tts/lux_tts/lux_tts_mel_extractor.h"

namespace kestrelvox {
namespace {

using Extractor = LuxTtsMelExtractor;

std::vector<float> noise(std::size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  std::vector<float> samples(count);
  for (float& s : samples) s = uniform(generator);
  return samples;
}

// Frame f of the reflect-padded signal (mirrored indices clamped into short
// signals), windowed, as a direct DFT in double: magnitudes of bins 0...512.
std::vector<double> directMagnitudes(const std::vector<float>& x, std::int64_t frame) {
  const auto n = static_cast<std::int64_t>(x.size());
  const auto padded = [&](std::int64_t i) -> double {
    if (i < 512) return x[static_cast<std::size_t>(std::min(512 - i, n - 1))];
    if (i < n + 512) return x[static_cast<std::size_t>(i - 512)];
    return x[static_cast<std::size_t>(std::max<std::int64_t>(n - 2 - (i - n - 512), 0))];
  };
  const std::vector<float>& window = Extractor::hannWindow();
  std::vector<double> magnitudes(Extractor::bins);
  for (int k = 0; k < Extractor::bins; ++k) {
    std::complex<double> sum = 0;
    for (int j = 0; j < Extractor::nFFT; ++j) {
      const double angle = -2.0 * std::numbers::pi * k * j / Extractor::nFFT;
      sum += padded(frame * 256 + j) * window[static_cast<std::size_t>(j)] * std::polar(1.0, angle);
    }
    magnitudes[static_cast<std::size_t>(k)] = std::abs(sum);
  }
  return magnitudes;
}

std::vector<double> directLogMel(const std::vector<double>& magnitudes) {
  const std::vector<float>& bank = Extractor::melFilterbank();
  std::vector<double> mel(Extractor::nMels);
  for (int m = 0; m < Extractor::nMels; ++m) {
    double energy = 0;
    for (int k = 0; k < Extractor::bins; ++k) {
      energy += bank[static_cast<std::size_t>(m * Extractor::bins + k)] * magnitudes[static_cast<std::size_t>(k)];
    }
    mel[static_cast<std::size_t>(m)] = std::log(std::max(energy, 1e-7));
  }
  return mel;
}

void expectMatchesDirectTransform(const std::vector<float>& x, const Extractor::Features& features) {
  for (std::int64_t f = 0; f < features.frameCount; ++f) {
    const std::vector<double> expected = directLogMel(directMagnitudes(x, f));
    for (int m = 0; m < Extractor::nMels; ++m) {
      EXPECT_NEAR(features.values[static_cast<std::size_t>(f * Extractor::nMels + m)],
                  expected[static_cast<std::size_t>(m)], 1e-3)
          << "frame " << f << " band " << m;
    }
  }
}

TEST(LuxTtsMelExtractorTest, FrameCounts) {
  Extractor extractor;
  for (const auto& [samples, frames] : std::vector<std::pair<std::size_t, std::int64_t>>{
           {0, 0}, {127, 0}, {128, 1}, {383, 1}, {384, 2}, {120000, 469}}) {
    EXPECT_EQ(Extractor::frameCount(static_cast<std::int64_t>(samples)), frames) << samples;
    const Extractor::Features features = extractor.extract(noise(samples, 1));
    EXPECT_EQ(features.frameCount, frames) << samples;
    EXPECT_EQ(features.values.size(), static_cast<std::size_t>(frames) * 100) << samples;
  }
}

TEST(LuxTtsMelExtractorTest, AgreesWithADirectTransform) {
  Extractor extractor;
  // A short signal mirrored with clamped indices on both sides, and a longer
  // one whose last frame reaches into the right padding.
  for (const std::size_t samples : {300, 1500}) {
    SCOPED_TRACE(samples);
    const std::vector<float> x = noise(samples, 7);
    expectMatchesDirectTransform(x, extractor.extract(x));
  }
}

TEST(LuxTtsMelExtractorTest, MagnitudesNotPowers) {
  // A sine at the centre of bin 40: the unscaled windowed transform gives
  // about 256 A there, and the bands take the log of weighted magnitudes.
  constexpr double amplitude = 0.3;
  constexpr double frequency = 40.0 * 24000.0 / 1024.0;
  std::vector<float> x(4096);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / 24000.0));
  }
  Extractor extractor;
  const Extractor::Features features = extractor.extract(x);
  const std::vector<double> magnitudes = directMagnitudes(x, 8);
  EXPECT_NEAR(magnitudes[40], 256 * amplitude, 0.01 * 256 * amplitude);
  // Bands that cover the sine (far from it only rounding noise remains).
  const std::vector<double> expected = directLogMel(magnitudes);
  int covering = 0;
  for (int m = 0; m < Extractor::nMels; ++m) {
    if (expected[static_cast<std::size_t>(m)] < 0) continue;
    ++covering;
    EXPECT_NEAR(features.values[static_cast<std::size_t>(8 * 100 + m)], expected[static_cast<std::size_t>(m)], 1e-3) << m;
  }
  EXPECT_GE(covering, 2);
}

TEST(LuxTtsMelExtractorTest, SilenceIsTheLogFloor) {
  Extractor extractor;
  const Extractor::Features features = extractor.extract(std::vector<float>(1000, 0.0f));
  ASSERT_EQ(features.frameCount, 4);
  for (const float value : features.values) EXPECT_NEAR(value, -16.118095f, 1e-5f);
}

TEST(LuxTtsMelExtractorTest, TablesSpanZeroToNyquist) {
  const std::vector<float>& window = Extractor::hannWindow();
  EXPECT_EQ(window[0], 0.0f);
  EXPECT_FLOAT_EQ(window[512], 1.0f);
  EXPECT_GT(window[1023], 0.0f);  // periodic: no closing zero
  const std::vector<float>& bank = Extractor::melFilterbank();
  ASSERT_EQ(bank.size(), 100u * 513u);
  // The first band rises from 0 Hz, the last falls to 12000 Hz (bin 512).
  EXPECT_EQ(bank[0], 0.0f);
  EXPECT_GT(bank[1], 0.0f);
  EXPECT_NEAR(bank[99 * 513 + 512], 0.0f, 1e-6f);
  EXPECT_GT(bank[99 * 513 + 511], 0.0f);
  for (const float weight : bank) {
    EXPECT_GE(weight, 0.0f);
    EXPECT_LE(weight, 1.0f);
  }
}

}  // namespace
}  // namespace kestrelvox
