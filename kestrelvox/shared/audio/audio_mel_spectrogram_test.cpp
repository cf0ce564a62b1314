#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "test_support/audio/audio_generators.h"

namespace kestrelvox {
namespace {

namespace ta = test_support::audio;
using Mel = AudioMelSpectrogram;

// An independent computation in double: Slaney mel scale from its defining
// constants, symmetric Hann window, direct DFT.
struct Reference {
  int sampleRate = 16000, nMels = 128, nFFT = 512, hop = 160, win = 400;
  double preemph = 0.97, logFloor = std::ldexp(1.0, -24);

  static double hzToMel(double hz) {
    const double linear = 200.0 / 3.0;
    return hz >= 1000 ? 1000 / linear + std::log(hz / 1000) / (std::log(6.4) / 27) : hz / linear;
  }
  static double melToHz(double mel) {
    const double linear = 200.0 / 3.0;
    return mel < 1000 / linear ? mel * linear : 1000 * std::exp((mel - 1000 / linear) * (std::log(6.4) / 27));
  }

  // Features [frame][band] of `audio` framed like the flat operations
  // (pre-emphasis, `pad` zeros each side, window centred in the DFT frame)
  // or like compute(audio:) (`plain`: raw audio, window at the frame start).
  std::vector<std::vector<double>> features(const std::vector<float>& audio, double last, int pad, bool plain,
                                            int frames) const {
    std::vector<double> signal(audio.size() + 2 * static_cast<std::size_t>(pad), 0.0);
    for (std::size_t n = 0; n < audio.size(); ++n) {
      const double previous = n == 0 ? last : audio[n - 1];
      signal[pad + n] = plain ? audio[n] : audio[n] - preemph * previous;
    }
    const int bins = nFFT / 2 + 1;
    const double melMax = hzToMel(sampleRate / 2.0);
    std::vector<double> edges(nMels + 2);
    for (int i = 0; i < nMels + 2; ++i) edges[i] = melToHz(melMax * i / (nMels + 1));
    const int offset = plain ? 0 : (nFFT - win) / 2;
    std::vector<std::vector<double>> out(frames, std::vector<double>(nMels));
    for (int t = 0; t < frames; ++t) {
      std::vector<double> frame(nFFT, 0.0);
      for (int j = 0; j < win; ++j) {
        const std::size_t source = static_cast<std::size_t>(t) * hop + offset + j;
        if (source < signal.size()) frame[offset + j] = signal[source] * 0.5 * (1 - std::cos(2 * M_PI * j / (win - 1)));
      }
      std::vector<double> power(bins);
      for (int k = 0; k < bins; ++k) {
        double re = 0, im = 0;
        for (int n = 0; n < nFFT; ++n) {
          const double angle = -2 * M_PI * static_cast<double>((static_cast<long>(k) * n) % nFFT) / nFFT;
          re += frame[n] * std::cos(angle);
          im += frame[n] * std::sin(angle);
        }
        power[k] = re * re + im * im;
      }
      for (int m = 0; m < nMels; ++m) {
        const double left = edges[m], centre = edges[m + 1], right = edges[m + 2];
        double energy = 0;
        for (int k = 0; k < bins; ++k) {
          const double f = static_cast<double>(k) * sampleRate / nFFT;
          double w = 0;
          if (f >= left && f < centre) w = (f - left) / (centre - left);
          else if (f >= centre && f <= right) w = (right - f) / (right - centre);
          energy += 2 / (right - left) * w * power[k];
        }
        out[t][m] = std::log(energy + logFloor);
      }
    }
    return out;
  }
};

std::vector<float> testAudio(std::size_t count) {
  auto audio = ta::noise(count, 11, 0.3f);
  const auto tone = ta::sine(1234, 16000, count, 0.4);
  for (std::size_t i = 0; i < count; ++i) audio[i] += tone[i];
  return audio;
}

TEST(AudioMelSpectrogramTest, MatchesIndependentComputation) {
  const auto audio = testAudio(2400);
  Reference ref;
  Mel mel;
  const auto expected = ref.features(audio, 0.25, 256, false, 16);  // (2400 + 512 - 400) / 160 + 1

  const auto flat = mel.computeFlat(audio, 0.25f);
  const auto transposed = mel.computeFlatTransposed(audio, 0.25f);
  ASSERT_EQ(flat.melLength, 16);
  ASSERT_EQ(transposed.melLength, 16);
  double worst = 0;
  for (int t = 0; t < 16; ++t) {
    for (int m = 0; m < 128; ++m) {
      worst = std::max(worst, std::fabs(flat.mel[m * 16 + t] - expected[t][m]));
      worst = std::max(worst, std::fabs(transposed.mel[t * 128 + m] - expected[t][m]));
      ASSERT_EQ(flat.mel[m * 16 + t], transposed.mel[t * 128 + m]) << t << "," << m;
    }
  }
  EXPECT_LT(worst, 1e-4);

  // The nested form: raw audio, window at the start of each DFT frame.
  const auto nested = mel.compute(audio);
  const auto plain = ref.features(audio, 0, 0, true, 13);  // (2400 - 400) / 160 + 1
  ASSERT_EQ(nested.melLength, 13);
  ASSERT_EQ(nested.mel.size(), 1u);
  ASSERT_EQ(nested.mel[0].size(), 128u);
  worst = 0;
  for (int t = 0; t < 13; ++t) {
    for (int m = 0; m < 128; ++m) worst = std::max(worst, std::fabs(nested.mel[0][m][t] - plain[t][m]));
  }
  EXPECT_LT(worst, 1e-4);
}

TEST(AudioMelSpectrogramTest, ReusedResultsMatchFreshOnes) {
  // Chunks of falling and rising length through one result object: the
  // reused buffer must never leak values of an earlier, longer chunk, in the
  // held frames of padTo or anywhere else.
  Mel mel(16000, 128, 512, 160, 400, 0.97f, 4);
  Mel::FlatResult flat, transposed;
  for (std::size_t samples : {2400u, 1900u, 300u, 0u, 2400u}) {
    SCOPED_TRACE(samples);
    const auto audio = testAudio(samples);
    const auto freshFlat = mel.computeFlat(audio, 0.5f);
    mel.computeFlat(audio, 0.5f, flat);
    EXPECT_EQ(flat.mel, freshFlat.mel);
    EXPECT_EQ(flat.melLength, freshFlat.melLength);
    EXPECT_EQ(flat.numFrames, freshFlat.numFrames);
    const auto freshTransposed = mel.computeFlatTransposed(audio, 0.5f);
    mel.computeFlatTransposed(audio, 0.5f, Mel::PaddingMode::center, std::nullopt, transposed);
    EXPECT_EQ(transposed.mel, freshTransposed.mel);
    EXPECT_EQ(transposed.melLength, freshTransposed.melLength);
    EXPECT_EQ(transposed.numFrames, freshTransposed.numFrames);
  }

  // 13 frames: the last few share a transform batch with unused slots.
  const auto audio = testAudio(1900);
  const auto expected = Reference().features(audio, 0.5, 256, false, 13);
  mel.computeFlatTransposed(audio, 0.5f, Mel::PaddingMode::center, std::nullopt, transposed);
  ASSERT_EQ(transposed.melLength, 13);
  double worst = 0;
  for (int t = 0; t < 13; ++t) {
    for (int m = 0; m < 128; ++m) worst = std::max(worst, std::fabs(transposed.mel[t * 128 + m] - expected[t][m]));
  }
  EXPECT_LT(worst, 1e-4);
}

TEST(AudioMelSpectrogramTest, FrameCountsAndEmptyResults) {
  struct Case {
    std::size_t samples;
    Mel::PaddingMode mode;
    std::int64_t padTo;
    std::int64_t frames, held;
  };
  for (const Case& c : {Case{16000, Mel::PaddingMode::center, 1, 101, 101},
                        Case{16000, Mel::PaddingMode::center, 16, 101, 112},
                        Case{16000, Mel::PaddingMode::center, 0, 101, 101},
                        Case{16000, Mel::PaddingMode::center, -3, 101, 101},
                        Case{1, Mel::PaddingMode::center, 1, 1, 1},
                        Case{400, Mel::PaddingMode::prePadded, 1, 1, 1},
                        Case{352, Mel::PaddingMode::prePadded, 1, 0, 1},
                        Case{0, Mel::PaddingMode::center, 1, 0, 1}}) {
    SCOPED_TRACE(std::to_string(c.samples) + " samples, padTo " + std::to_string(c.padTo));
    Mel mel(16000, 128, 512, 160, 400, 0.97f, c.padTo);
    const auto audio = testAudio(c.samples);
    const auto transposed = mel.computeFlatTransposed(audio, 0, c.mode);
    EXPECT_EQ(transposed.melLength, c.frames);
    EXPECT_EQ(transposed.numFrames, c.held);
    EXPECT_EQ(transposed.mel.size(), static_cast<std::size_t>(128 * c.held));
    if (c.mode == Mel::PaddingMode::center) {
      const auto flat = mel.computeFlat(audio, 0);
      EXPECT_EQ(flat.melLength, c.frames);
      EXPECT_EQ(flat.numFrames, c.held);
      ASSERT_EQ(flat.mel.size(), static_cast<std::size_t>(128 * c.held));
      // Held frames past the computed ones stay 0, not the log floor.
      for (std::int64_t t = c.frames; t < c.held; ++t) {
        EXPECT_EQ(flat.mel[static_cast<std::size_t>(5 * c.held + t)], 0.0f);
        EXPECT_EQ(transposed.mel[static_cast<std::size_t>(t * 128 + 5)], 0.0f);
      }
    }
    if (c.frames == 0) {
      EXPECT_EQ(transposed.mel, std::vector<float>(128, 0.0f));
    }
  }
}

TEST(AudioMelSpectrogramTest, PreEmphasisRunsOnAcrossChunks) {
  // Pre-emphasising by hand and switching it off must give the same
  // features as pre-emphasis run on from the previous chunk's last sample.
  const auto a = testAudio(700);
  const std::vector<float> b(a.begin() + 188, a.end());  // 512 samples
  const float last = a[187];
  std::vector<float> emphasised(b.size());
  emphasised[0] = b[0] - last * 0.97f;
  for (std::size_t n = 1; n < b.size(); ++n) emphasised[n] = b[n - 1] * -0.97f + b[n];

  Mel withEmphasis;
  Mel without(16000, 128, 512, 160, 400, 0.0f);
  const auto seamless = withEmphasis.computeFlatTransposed(b, last);
  const auto byHand = without.computeFlatTransposed(emphasised, 123.0f);
  const auto byHandNoLast = without.computeFlatTransposed(emphasised, 0.0f);
  ASSERT_EQ(seamless.melLength, 4);
  EXPECT_EQ(seamless.mel, byHand.mel);
  EXPECT_EQ(byHand.mel, byHandNoLast.mel);
  EXPECT_NE(seamless.mel, withEmphasis.computeFlatTransposed(b, 0.0f).mel);
}

TEST(AudioMelSpectrogramTest, EmptyFramesGiveTheLogFloor) {
  const float floorLog = std::log(5.9604645e-8f);
  EXPECT_NEAR(floorLog, -16.635532f, 1e-5f);
  for (auto mode : {Mel::LogFloorMode::additive, Mel::LogFloorMode::clamped}) {
    Mel mel(16000, 64, 512, 160, 400, 0.97f, 1, 5.9604645e-8f, mode);
    // Two natural frames, then frames that read past the audio.
    const auto result = mel.computeFlatTransposed(testAudio(700), 0, Mel::PaddingMode::prePadded, 6);
    ASSERT_EQ(result.melLength, 6);
    for (int m = 0; m < 64; ++m) {
      EXPECT_EQ(result.mel[5 * 64 + m], floorLog);
      EXPECT_GT(result.mel[m], floorLog + 1);
    }
    // Silence: clamped gives exactly the floor; additive gives ln(0 + floor).
    const auto quiet = mel.computeFlat(ta::silence(1600), 0);
    for (float v : quiet.mel) EXPECT_EQ(v, floorLog);
  }
}

TEST(AudioMelSpectrogramTest, ExpectedFrameCountsThatCannotBeHeldAreRefused) {
  Mel mel;  // 128 bands
  // 2^57 + 1 frames of 128 bands wrap around to 128 values; the largest count
  // overflows outright.
  for (std::int64_t frames : {(std::int64_t{1} << 57) + 1, std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_THROW(mel.computeFlatTransposed(testAudio(700), 0, Mel::PaddingMode::center, frames), std::length_error)
        << frames;
  }
}

TEST(AudioMelSpectrogramTest, HannWindowsAndConfiguration) {
  const auto periodic = Mel::createHannWindow(4, true);
  const auto symmetric = Mel::createHannWindow(3, false);
  const std::vector<float> expectedPeriodic = {0, 0.5f, 1, 0.5f}, expectedSymmetric = {0, 1, 0};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(periodic[i], expectedPeriodic[i], 1e-6f);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(symmetric[i], expectedSymmetric[i], 1e-6f);
  EXPECT_EQ(Mel::createHannWindow(1, false), std::vector<float>{1.0f});
  EXPECT_TRUE(Mel::createHannWindow(0, true).empty());

  Mel mel;
  EXPECT_EQ(mel.nFFT(), 512);
  EXPECT_EQ(mel.getHannWindow().size(), 400u);
  ASSERT_EQ(mel.getFilterbank().size(), 128u);
  EXPECT_EQ(mel.getFilterbank()[0].size(), 257u);
  EXPECT_FLOAT_EQ(Mel::hzToMel(1000.0f), 15.000001f);
  EXPECT_NEAR(Mel::melToHz(Mel::hzToMel(4000.0f)), 4000.0f, 0.01f);

  EXPECT_THROW(Mel(16000, 128, 512, 160, 513), std::invalid_argument);
  EXPECT_THROW(Mel(16000, 128, 512, 0, 400), std::invalid_argument);
  EXPECT_THROW(Mel(16000, 0, 512, 160, 400), std::invalid_argument);
}

}  // namespace
}  // namespace kestrelvox
