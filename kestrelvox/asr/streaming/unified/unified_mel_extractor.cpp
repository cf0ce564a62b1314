#include "kestrelvox/asr/streaming/unified/unified_mel_extractor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

constexpr std::int64_t kSampleRate = 16000;
constexpr std::int64_t kFFTSize = 512;
constexpr std::int64_t kHop = 160;
constexpr std::int64_t kWindowLength = 400;
constexpr float kPreemphasis = 0.97f;
constexpr float kLogFloor = 5.9604645e-8f;  // 2^-24
constexpr float kEpsilon = 1e-5f;

}  // namespace

UnifiedMelExtractor UnifiedMelExtractor::make(std::int64_t nMels, std::int64_t windowSamples) {
  if (windowSamples < 0) {
    throw std::invalid_argument("Unified mel extractor window of " + std::to_string(windowSamples) + " samples");
  }
  auto spectrogram =
      std::make_shared<AudioMelSpectrogram>(kSampleRate, nMels, kFFTSize, kHop, kWindowLength, kPreemphasis, 1,
                                            kLogFloor, AudioMelSpectrogram::LogFloorMode::additive, false);
  return {std::move(spectrogram), nMels, kHop, windowSamples, windowSamples / kHop + 1};
}

UnifiedMelExtractor::Features UnifiedMelExtractor::features(std::span<const float> window,
                                                            std::int64_t validCount) const {
  if (!mel) throw ASRError::processingFailed("Unified mel extractor has no spectrogram");
  if (static_cast<std::int64_t>(window.size()) != windowSamples) {
    throw ASRError::processingFailed("Unified mel extractor expects a window of " + std::to_string(windowSamples) +
                                     " samples, got " + std::to_string(window.size()));
  }
  AudioMelSpectrogram::FlatResult flat =
      mel->computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center, totalFrames);
  // A count beyond the window cannot be real audio; the window bounds it.
  const std::int64_t valid = std::min(totalFrames, std::clamp<std::int64_t>(validCount, 0, windowSamples) / hopLength);
  normalizePerFeature(flat.mel, totalFrames, valid);

  Features result{ml::MultiArray::make({1, nMels, totalFrames}, ml::DataType::float32),
                  ml::MultiArray::make({1}, ml::DataType::int32)};
  float* out = result.mel.dataAs<float>();
  const float* in = flat.mel.data();
  // Frames from `valid` on are 0 and the new array is zero-filled already.
  for (std::int64_t m = 0; m < nMels; ++m) {
    float* row = out + m * totalFrames;
    for (std::int64_t t = 0; t < valid; ++t) row[t] = in[t * nMels + m];
  }
  *result.length.dataAs<std::int32_t>() = static_cast<std::int32_t>(valid);
  return result;
}

void UnifiedMelExtractor::normalizePerFeature(std::span<float> values, std::int64_t frames,
                                              std::int64_t validFrames) const {
  if (nMels <= 0 || frames < 0 || static_cast<std::int64_t>(values.size()) != frames * nMels) {
    throw ASRError::processingFailed("Unified mel extractor expects " + std::to_string(frames) + " frames of " +
                                     std::to_string(nMels) + " bins, got " + std::to_string(values.size()) + " values");
  }
  const std::int64_t valid = std::min(validFrames, frames);
  if (valid <= 0) {
    std::fill(values.begin(), values.end(), 0.0f);
    return;
  }
  const auto bins = static_cast<std::size_t>(nMels);
  float* data = values.data();
  // Frame by frame over all bins at once: each bin's sum still runs in frame
  // order, and the buffer is read in its own order.
  std::vector<float> mean(bins, 0.0f);
  for (std::int64_t t = 0; t < valid; ++t) {
    const float* frame = data + t * nMels;
    for (std::size_t m = 0; m < bins; ++m) mean[m] += frame[m];
  }
  const auto count = static_cast<float>(valid);
  for (float& value : mean) value /= count;
  std::vector<float> deviation(bins, 0.0f);
  for (std::int64_t t = 0; t < valid; ++t) {
    const float* frame = data + t * nMels;
    for (std::size_t m = 0; m < bins; ++m) {
      const float d = frame[m] - mean[m];
      deviation[m] += d * d;
    }
  }
  const float divisor = valid > 1 ? static_cast<float>(valid - 1) : 1.0f;
  for (float& value : deviation) value = std::sqrt(value / divisor) + kEpsilon;
  for (std::int64_t t = 0; t < valid; ++t) {
    float* frame = data + t * nMels;
    for (std::size_t m = 0; m < bins; ++m) frame[m] = (frame[m] - mean[m]) / deviation[m];
  }
  std::fill(data + valid * nMels, data + frames * nMels, 0.0f);
}

}  // namespace kestrelvox
