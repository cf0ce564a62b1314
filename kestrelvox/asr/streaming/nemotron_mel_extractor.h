#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "platform/ml/multi_array.h"

// The log-mel front end of the Nemotron streaming encoders: one chunk of 16 kHz
// samples in, the mel-major [1, nMels, frames] array the encoders take out.
//
// The spectrogram keeps working buffers of its own, so one extractor (and its
// copies, which share the spectrogram) computes one chunk at a time.
namespace kestrelvox {

struct NemotronMelExtractor {
  std::shared_ptr<AudioMelSpectrogram> mel;
  // Mel bins per frame; the spectrogram's own count.
  std::int64_t nMels = 128;
  // Spectrogram hop in samples.
  std::int64_t hopLength = 160;

  // Centre-padded log-mel features of `samples` (the sample before them taken
  // as 0) as a float32 array [1, nMels, frames]. Throws
  // platform::ml::MLError when the array cannot be made and ASRError
  // (processingFailed) when `nMels` does not match what the spectrogram
  // computes.
  platform::ml::MultiArray melSpectrogram(std::span<const float> samples) const;
};

// The cache-aware encoders' mel input [1, melFeatures, totalMelFrames]: the
// last min(cache frames, preEncodeCache) frames of `melCache` (none after a
// reset: a null handle) from column 0, the chunk's first totalMelFrames -
// preEncodeCache frames from column preEncodeCache, zeros elsewhere. Throws
// ASRError::processingFailed for arrays that are not float32 [1, at least
// melFeatures bins, frames], or a cache wider than the input.
platform::ml::MultiArray prependNemotronMelCache(const platform::ml::MultiArray& melCache,
                                                 const platform::ml::MultiArray& chunkMel, std::int64_t totalMelFrames,
                                                 std::int64_t melFeatures, std::int64_t preEncodeCache);
// The chunk's last min(frames, preEncodeCache) frames: the next chunk's cache.
platform::ml::MultiArray extractNemotronMelCache(const platform::ml::MultiArray& chunkMel, std::int64_t melFeatures,
                                                 std::int64_t preEncodeCache);

}  // namespace kestrelvox
