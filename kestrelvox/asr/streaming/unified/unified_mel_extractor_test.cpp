#include "kestrelvox/asr/streaming/unified/unified_mel_extractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "test_support/audio/audio_generators.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;

constexpr std::int64_t kMelWindow = 122880;  // 70 / 13 / 13
constexpr std::int64_t kBins = 128;

// Real audio (noise and a tone) in the first `validCount` samples, zeros after.
std::vector<float> windowWithAudio(std::int64_t validCount) {
  std::vector<float> window(kMelWindow, 0.0f);
  const auto real = static_cast<std::size_t>(std::min(validCount, kMelWindow));
  const std::vector<float> noise = test_support::audio::noise(real, 11, 0.2f);
  const std::vector<float> tone = test_support::audio::sine(440, 16000, real, 0.3);
  for (std::size_t i = 0; i < real; ++i) window[i] = noise[i] + tone[i];
  return window;
}

// The normalisation computed independently, in double precision, on the
// spectrogram's frame-major output: mel-major [bin][frame].
std::vector<std::vector<double>> expectedFeatures(const std::vector<float>& window, std::int64_t valid) {
  AudioMelSpectrogram reference;
  const std::int64_t frames = kMelWindow / 160 + 1;
  const auto flat = reference.computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center, frames);
  std::vector<std::vector<double>> expected(kBins, std::vector<double>(static_cast<std::size_t>(frames), 0.0));
  for (std::int64_t m = 0; m < kBins && valid > 0; ++m) {
    const auto at = [&](std::int64_t t) {
      return static_cast<double>(flat.mel[static_cast<std::size_t>(t * kBins + m)]);
    };
    double sum = 0;
    for (std::int64_t t = 0; t < valid; ++t) sum += at(t);
    const double mean = sum / static_cast<double>(valid);
    double squares = 0;
    for (std::int64_t t = 0; t < valid; ++t) squares += (at(t) - mean) * (at(t) - mean);
    const double deviation = std::sqrt(squares / static_cast<double>(valid > 1 ? valid - 1 : 1)) + 1e-5;
    for (std::int64_t t = 0; t < valid; ++t) expected[m][static_cast<std::size_t>(t)] = (at(t) - mean) / deviation;
  }
  return expected;
}

TEST(UnifiedMelExtractor, NormalisesEachBinOverTheValidFrames) {
  const UnifiedMelExtractor extractor = UnifiedMelExtractor::make(kBins, kMelWindow);
  ASSERT_EQ(extractor.totalFrames, 769);
  struct Case {
    std::int64_t validCount;
    std::int64_t validFrames;
  };
  for (const Case c :
       {Case{kMelWindow, 768},                                        // a full window: the last frame stays 0
        Case{50000, 312}, Case{159, 0}, Case{0, 0}, Case{300, 1},  // one frame: its deviation is 1e-5, its values 0
        Case{kMelWindow + 4000, 768}}) {
    const std::vector<float> window = windowWithAudio(c.validCount);
    const UnifiedMelExtractor::Features features = extractor.features(window, c.validCount);
    ASSERT_EQ(features.mel.shape(), (ml::Shape{1, kBins, 769}));
    EXPECT_EQ(features.mel.dataType(), ml::DataType::float32);
    ASSERT_EQ(features.length.shape(), (ml::Shape{1}));
    EXPECT_EQ(features.length.dataType(), ml::DataType::int32);
    EXPECT_EQ(features.length.value(0), c.validFrames) << c.validCount;

    const auto expected = expectedFeatures(window, c.validFrames);
    for (std::int64_t m = 0; m < kBins; ++m) {
      for (std::int64_t t = 0; t < 769; ++t) {
        const double want = expected[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)];
        const double got = features.mel.value({0, m, t});
        if (t >= c.validFrames || c.validFrames == 1) {
          ASSERT_EQ(got, 0.0) << c.validCount << " bin " << m << " frame " << t;
        } else {
          ASSERT_NEAR(got, want, 1e-4 * std::max(1.0, std::abs(want)))
              << c.validCount << " bin " << m << " frame " << t;
        }
      }
    }
  }
}

TEST(UnifiedMelExtractor, AConstantBinNormalisesToZero) {
  UnifiedMelExtractor extractor;
  extractor.nMels = 2;
  // Frame-major: bin 0 constant, bin 1 rising; the fourth frame is not valid.
  std::vector<float> values = {5, 1, 5, 2, 5, 3, 9, 9};
  extractor.normalizePerFeature(values, 4, 3);
  const float d = 1.0f + 1e-5f;  // variance (1 + 0 + 1) / 2
  EXPECT_EQ(values, (std::vector<float>{0, -1 / d, 0, 0, 0, 1 / d, 0, 0}));

  extractor.normalizePerFeature(values = {5, 1, 5, 2}, 2, 0);
  EXPECT_EQ(values, std::vector<float>(4, 0.0f));
  EXPECT_THROW(extractor.normalizePerFeature(values, 3, 1), ASRError);
}

TEST(UnifiedMelExtractor, RefusesAWindowOfAnotherLength) {
  const UnifiedMelExtractor extractor = UnifiedMelExtractor::make(kBins, kMelWindow);
  EXPECT_THROW(extractor.features(std::vector<float>(kMelWindow - 1, 0.0f), 100), ASRError);
  EXPECT_THROW(UnifiedMelExtractor::make(kBins, -1), std::invalid_argument);
  // The offline windows of 15 seconds.
  EXPECT_EQ(UnifiedMelExtractor::make(kBins, 240000).totalFrames, 1501);
}

}  // namespace
}  // namespace kestrelvox
