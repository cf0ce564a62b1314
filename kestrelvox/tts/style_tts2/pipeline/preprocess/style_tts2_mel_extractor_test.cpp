#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "kestrelvox/tts/style_tts2/pipeline/preprocess/style_tts2_mel_extractor.h"

namespace kestrelvox {
namespace {

using Samples = std::vector<float>;

TEST(StyleTTS2MelExtractorTest, FramesAndSilence) {
  const StyleTTS2MelExtractor extractor;
  const float silence = (std::log(0.00001f) + 4.0f) / 4.0f;
  EXPECT_NEAR(silence, -1.8782313f, 1e-6);
  const struct {
    std::size_t samples;
    std::int64_t frames;
  } cases[] = {{0, 1}, {299, 1}, {300, 2}, {24000, 81}};
  for (const auto& c : cases) {
    const auto mel = extractor.compute(Samples(c.samples, 0.0f));
    EXPECT_EQ(mel.frames, c.frames) << c.samples;
    ASSERT_EQ(mel.mel.size(), static_cast<std::size_t>(80 * c.frames)) << c.samples;
    for (const float value : mel.mel) ASSERT_EQ(value, silence) << c.samples;
  }
}

TEST(StyleTTS2MelExtractorTest, WindowSitsInTheMiddleOfTheFrame) {
  const StyleTTS2MelExtractor extractor;
  const Samples& window = extractor.window();
  ASSERT_EQ(window.size(), 2048u);
  for (std::size_t i = 0; i < 424; ++i) {
    ASSERT_EQ(window[i], 0.0f) << i;
    ASSERT_EQ(window[2047 - i], 0.0f) << 2047 - i;
  }
  EXPECT_EQ(window[424], 0.0f);  // the periodic window starts at 0
  EXPECT_GT(window[425], 0.0f);
  EXPECT_GT(window[1623], 0.0f);  // and does not end at 0
  EXPECT_NEAR(window[424 + 600], 1.0f, 1e-6);
}

TEST(StyleTTS2MelExtractorTest, ReflectPadding) {
  const struct {
    Samples input;
    int pad;
    Samples padded;
  } cases[] = {
      {{1, 2, 3}, 2, {3, 2, 1, 2, 3, 2, 1}},
      {{1, 2, 3}, 4, {3, 3, 3, 2, 1, 2, 3, 2, 1, 1, 1}},
      {{5}, 2, {5, 5, 5, 5, 5}},
      {{}, 2, {0, 0, 0, 0}},
      {{1, 2}, 0, {1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(c.input, c.pad), c.padded);
}

TEST(StyleTTS2MelExtractorTest, AToneLightsTheBandsAroundItsBin) {
  const StyleTTS2MelExtractor extractor;
  Samples tone(24000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 24000.0));
  }
  const auto mel = extractor.compute(tone);
  const std::int64_t frame = mel.frames / 2;
  int loudest = 0;
  for (int m = 1; m < 80; ++m) {
    if (mel.mel[static_cast<std::size_t>(m * mel.frames + frame)] >
        mel.mel[static_cast<std::size_t>(loudest * mel.frames + frame)]) {
      loudest = m;
    }
  }
  // The tone sits at bin 2048 × 1000 / 24000 ≈ 85.3, which the 16 kHz bank
  // places at about 667 Hz: the loudest band's triangle covers that bin.
  const Samples& bank = extractor.melFilterbankFlat();
  const float* row = bank.data() + static_cast<std::size_t>(loudest) * 1025;
  EXPECT_GT(row[85], 0.0f);
  int peak = 0;
  for (int k = 1; k < 1025; ++k) {
    if (row[k] > row[peak]) peak = k;
  }
  EXPECT_NEAR(peak * 7.8125, 667, 60);
}

// On one frame of noise the transform path agrees with a direct DFT in double.
TEST(StyleTTS2MelExtractorTest, AgreesWithADirectTransform) {
  const StyleTTS2MelExtractor extractor;
  std::mt19937 random(3);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  Samples noise(900);
  for (float& s : noise) s = uniform(random);
  const auto mel = extractor.compute(noise);
  const std::int64_t frame = 2;
  const Samples padded = StyleTTS2MelExtractor::reflectPad(noise, 1024);
  const Samples& window = extractor.window();
  std::vector<double> power(1025);
  for (int k = 0; k < 1025; ++k) {
    double re = 0, im = 0;
    for (int n = 0; n < 2048; ++n) {
      const double x = double(padded[static_cast<std::size_t>(frame * 300 + n)]) * window[static_cast<std::size_t>(n)];
      const double angle = -2 * std::numbers::pi * k * n / 2048.0;
      re += x * std::cos(angle);
      im += x * std::sin(angle);
    }
    power[static_cast<std::size_t>(k)] = re * re + im * im;
  }
  const Samples& bank = extractor.melFilterbankFlat();
  for (int m = 0; m < 80; ++m) {
    double expected = 0;
    for (int k = 0; k < 1025; ++k) expected += bank[static_cast<std::size_t>(m * 1025 + k)] * power[static_cast<std::size_t>(k)];
    const double ours = std::exp(4.0 * mel.mel[static_cast<std::size_t>(m * mel.frames + frame)] - 4.0) - 0.00001;
    EXPECT_NEAR(ours, expected, 1e-4 * expected) << "band " << m;
  }
}

TEST(StyleTTS2MelExtractorTest, RefusesLimitsOutsideItsContract) {
  EXPECT_THROW(StyleTTS2MelExtractor(2048, 2049, 300, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
  EXPECT_THROW(StyleTTS2MelExtractor(2048, 1200, 0, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
  EXPECT_THROW(StyleTTS2MelExtractor(-2, 0, 300, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
}

}  // namespace
}  // namespace kestrelvox
