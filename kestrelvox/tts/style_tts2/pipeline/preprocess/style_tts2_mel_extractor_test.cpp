#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "kestrelvox/tts/style_tts2/pipeline/preprocess/style_tts2_mel_extractor.h"
#include "test_support/audio/mel_goldens.h"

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

// The transform path against numpy's features of the same noise.
TEST(StyleTTS2MelExtractorTest, AgreesWithANumpyGolden) {
  const StyleTTS2MelExtractor extractor;
  const test_support::audio::MelGolden golden = test_support::audio::melGolden("style_tts2_900");
  const auto mel = extractor.compute(test_support::audio::melGoldenSignal(golden.samples));
  ASSERT_EQ(mel.frames, golden.frames);
  ASSERT_EQ(golden.bands, 80);
  ASSERT_EQ(mel.mel.size(), golden.mel.size());
  for (std::size_t i = 0; i < golden.mel.size(); ++i) {
    EXPECT_NEAR(mel.mel[i], golden.mel[i], 1e-4) << "band " << i / static_cast<std::size_t>(mel.frames) << " frame "
                                                 << i % static_cast<std::size_t>(mel.frames);
  }
}

TEST(StyleTTS2MelExtractorTest, RefusesLimitsOutsideItsContract) {
  EXPECT_THROW(StyleTTS2MelExtractor(2048, 2049, 300, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
  EXPECT_THROW(StyleTTS2MelExtractor(2048, 1200, 0, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
  EXPECT_THROW(StyleTTS2MelExtractor(-2, 0, 300, 80, 16000, -4, 4, 1e-5f), std::invalid_argument);
}

}  // namespace
}  // namespace kestrelvox
