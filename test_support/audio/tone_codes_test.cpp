#include "test_support/audio/tone_codes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"

namespace test_support::audio {
namespace {

// Every code once, as one- and two-frame words between silences.
std::vector<int> everyCode() {
  std::vector<int> codes = {0};
  for (int c = 1; c <= toneCodeCount(); ++c) {
    codes.insert(codes.end(), static_cast<std::size_t>(1 + c % 2), c);
    codes.insert(codes.end(), static_cast<std::size_t>(1 + c % 3), 0);
  }
  return codes;
}

// Per-band normalisation over the first `valid` frames of a frame-major
// [frames][nMels] block, as a normalising front end does it.
void normalizePerBand(std::vector<float>& values, std::int64_t frames, std::int64_t valid, std::int64_t nMels) {
  for (std::int64_t m = 0; m < nMels; ++m) {
    double sum = 0, squares = 0;
    for (std::int64_t t = 0; t < valid; ++t) sum += values[static_cast<std::size_t>(t * nMels + m)];
    const double mean = sum / static_cast<double>(valid);
    for (std::int64_t t = 0; t < valid; ++t)
      squares += std::pow(values[static_cast<std::size_t>(t * nMels + m)] - mean, 2);
    const double deviation = std::sqrt(squares / static_cast<double>(std::max<std::int64_t>(valid - 1, 1))) + 1e-5;
    for (std::int64_t t = 0; t < frames; ++t) {
      float& value = values[static_cast<std::size_t>(t * nMels + m)];
      value = t < valid ? static_cast<float>((value - mean) / deviation) : 0.0f;
    }
  }
}

TEST(ToneCodes, ManyCodesOnDistinctBands) {
  ASSERT_GE(toneCodeCount(), 24);
  for (int c = 2; c <= toneCodeCount(); ++c) {
    EXPECT_GT(toneCodeFrequency(c), toneCodeFrequency(c - 1));
    EXPECT_GE(toneCodeBand(c), toneCodeBand(c - 1) + 2);
  }
  EXPECT_THROW(toneCodeFrequency(0), std::invalid_argument);
  EXPECT_THROW(audioForToneCodes({toneCodeCount() + 1}, 1280), std::invalid_argument);
  EXPECT_THROW(audioForToneCodes({1}, 320), std::invalid_argument);
}

TEST(ToneCodes, ReadBackFromTheSamples) {
  const std::vector<int> codes = everyCode();
  for (int frame : {640, 1280}) {
    const std::vector<float> samples = audioForToneCodes(codes, frame, codes.size() * frame + 500);
    std::vector<int> expected = codes;
    EXPECT_EQ(toneCodesFromSamples(samples, frame), expected) << frame;
  }
}

TEST(ToneCodes, ReadBackFromRawAndNormalizedLogMel) {
  const std::vector<int> codes = everyCode();
  for (int frame : {640, 1280}) {
    const std::vector<float> samples = audioForToneCodes(codes, frame);
    kestrelvox::AudioMelSpectrogram mel;
    const auto raw = mel.computeFlat(samples, 0.0f);  // band-major
    EXPECT_EQ(toneCodesFromMel(raw.mel.data(), 128, raw.melLength, raw.numFrames, 1, frame,
                               static_cast<std::int64_t>(codes.size()), MelScaling::raw),
              codes)
        << frame;
  }

  // Normalised over windows of 96 frames of 1280 samples, each window a
  // stretch of the stream with its own statistics.
  const int frame = 1280;
  const std::size_t window = 96;
  std::vector<int> stream;
  while (stream.size() < 2 * window) {
    const std::vector<int> more = everyCode();
    stream.insert(stream.end(), more.begin(), more.end());
  }
  const std::vector<float> samples = audioForToneCodes(stream, frame);
  kestrelvox::AudioMelSpectrogram mel;
  for (std::size_t start = 0; start + window <= stream.size(); start += window / 2) {
    const std::span<const float> audio(samples.data() + start * frame, window * frame);
    const std::int64_t frames = static_cast<std::int64_t>(audio.size()) / 160 + 1;
    auto flat = mel.computeFlatTransposed(audio, 0.0f, kestrelvox::AudioMelSpectrogram::PaddingMode::center, frames);
    normalizePerBand(flat.mel, frames, frames - 1, 128);
    const std::vector<int> expected(stream.begin() + static_cast<std::ptrdiff_t>(start),
                                    stream.begin() + static_cast<std::ptrdiff_t>(start + window));
    EXPECT_EQ(toneCodesFromMel(flat.mel.data(), 128, frames - 1, 1, 128, frame, static_cast<std::int64_t>(window),
                               MelScaling::normalized),
              expected)
        << "window at frame " << start;
  }
}

}  // namespace
}  // namespace test_support::audio
