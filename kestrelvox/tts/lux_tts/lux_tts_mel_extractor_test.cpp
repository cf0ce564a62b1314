#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "kestrelvox/tts/lux_tts/lux_tts_mel_extractor.h"
#include "test_support/audio/mel_goldens.h"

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

TEST(LuxTtsMelExtractorTest, AgreesWithNumpyGoldens) {
  Extractor extractor;
  // A short signal mirrored with clamped indices on both sides, and a longer
  // one whose last frame reaches into the right padding.
  for (const char* name : {"lux_tts_300", "lux_tts_1500"}) {
    SCOPED_TRACE(name);
    const test_support::audio::MelGolden golden = test_support::audio::melGolden(name);
    const Extractor::Features features = extractor.extract(test_support::audio::melGoldenSignal(golden.samples));
    ASSERT_EQ(features.frameCount, golden.frames);
    ASSERT_EQ(golden.bands, Extractor::nMels);
    ASSERT_EQ(features.values.size(), golden.mel.size());
    for (std::size_t i = 0; i < golden.mel.size(); ++i) {
      EXPECT_NEAR(features.values[i], golden.mel[i], 1e-3) << "frame " << i / 100 << " band " << i % 100;
    }
  }
}

TEST(LuxTtsMelExtractorTest, MagnitudesNotPowers) {
  // Twice the amplitude raises every band a sine reaches by ln 2: the bands
  // weigh magnitudes (powers would give ln 4).
  constexpr double frequency = 40.0 * 24000.0 / 1024.0;
  const auto sine = [&](double amplitude) {
    std::vector<float> x(4096);
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = static_cast<float>(amplitude *
                                std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / 24000.0));
    }
    return x;
  };
  Extractor extractor;
  const Extractor::Features quiet = extractor.extract(sine(0.1));
  const Extractor::Features loud = extractor.extract(sine(0.2));
  int covering = 0;
  for (int m = 0; m < Extractor::nMels; ++m) {
    const auto at = static_cast<std::size_t>(8 * Extractor::nMels + m);
    // Bands far from the sine hold only rounding noise.
    if (quiet.values[at] < 0) continue;
    ++covering;
    EXPECT_NEAR(loud.values[at] - quiet.values[at], std::log(2.0), 1e-3) << m;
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
