#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "platform/ml/multi_array.h"

// The log-mel front end of the unified encoders: one fixed-length window of
// 16 kHz samples (real audio first, zeros after it) in, the encoder's "mel"
// [1, nMels, totalFrames] and "mel_length" [1] out, each mel bin normalised
// over the frames of real audio.
//
// Every window has the same length, so the encoder always sees one input
// shape; only "mel_length" varies.
//
// The spectrogram keeps working buffers of its own, so one extractor (and its
// copies, which share the spectrogram) computes one window at a time.
namespace kestrelvox {

struct UnifiedMelExtractor {
  std::shared_ptr<AudioMelSpectrogram> mel;
  // Mel bins per frame.
  std::int64_t nMels = 128;
  // Samples between frames (10 ms).
  std::int64_t hopLength = 160;
  // Samples in one input window.
  std::int64_t windowSamples = 0;
  // Mel frames per window: windowSamples / hopLength + 1.
  std::int64_t totalFrames = 1;

  struct Features {
    platform::ml::MultiArray mel;     // float32 [1, nMels, totalFrames]
    platform::ml::MultiArray length;  // int32 [1]: the valid frames
  };

  // The front end for `nMels` bins and windows of `windowSamples` samples:
  // 16 kHz, FFT 512, hop 160, a symmetric Hann window of 400, 0-8000 Hz,
  // pre-emphasis 0.97, log floor 2^-24 added. Throws std::invalid_argument
  // for fewer than 1 bin or a negative window.
  static UnifiedMelExtractor make(std::int64_t nMels, std::int64_t windowSamples);

  // Features of `window` (exactly windowSamples samples) whose first
  // `validCount` samples are real audio: min(totalFrames, validCount /
  // hopLength) frames count as valid; they are normalised and every later
  // frame is 0. Throws ASRError (processingFailed) for a window of another
  // length or a spectrogram of another bin count, and platform::ml::MLError
  // when an array cannot be made.
  Features features(std::span<const float> window, std::int64_t validCount) const;

  // Normalises each bin of `values` (frame-major: frame t, bin m at
  // t * nMels + m, `frames` frames) over its first `validFrames` frames, in
  // single precision and summing in frame order: (value - mean) / (standard
  // deviation + 1e-5), the variance divided by validFrames - 1 (by 1 for a
  // single frame). Frames from `validFrames` on become 0, and so does
  // everything when no frame is valid. Throws ASRError (processingFailed)
  // when `values` does not hold `frames` frames of nMels bins.
  void normalizePerFeature(std::span<float> values, std::int64_t frames, std::int64_t validFrames) const;
};

}  // namespace kestrelvox
