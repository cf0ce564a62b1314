#include "kestrelvox/asr/streaming/nemotron_mel_extractor.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kestrelvox/asr/shared/asr_types.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

// A three-axis float32 array, read through its strides.
struct MelView {
  const float* data;
  std::int64_t bins;
  std::int64_t frames;
  std::int64_t binStride;
  std::int64_t frameStride;
};

MelView melView(const ml::MultiArray& array, std::int64_t melFeatures, const char* what) {
  if (!array || array.dataType() != ml::DataType::float32 || array.shape().size() != 3 || array.shape()[0] < 1 ||
      array.shape()[1] < melFeatures) {
    throw ASRError::processingFailed(std::string(what) + " is not a float32 [1, mel bins, frames] array");
  }
  return {array.dataAs<const float>(), array.shape()[1], array.shape()[2], array.strides()[1], array.strides()[2]};
}

// Copies `frames` frames of every bin from `source` (from frame `from`) into
// the dense [1, bins, width] `destination` (from column `to`).
void copyMelFrames(const MelView& source, std::int64_t from, float* destination, std::int64_t width, std::int64_t to,
                   std::int64_t bins, std::int64_t frames) {
  for (std::int64_t m = 0; m < bins; ++m) {
    const float* row = source.data + m * source.binStride + from * source.frameStride;
    float* out = destination + m * width + to;
    if (source.frameStride == 1) {
      std::memcpy(out, row, static_cast<std::size_t>(frames) * sizeof(float));
    } else {
      for (std::int64_t f = 0; f < frames; ++f) out[f] = row[f * source.frameStride];
    }
  }
}

}  // namespace

ml::MultiArray prependNemotronMelCache(const ml::MultiArray& melCache, const ml::MultiArray& chunkMel,
                                       std::int64_t totalMelFrames, std::int64_t melFeatures,
                                       std::int64_t preEncodeCache) {
  const MelView chunk = melView(chunkMel, melFeatures, "Chunk mel");
  if (totalMelFrames < preEncodeCache || preEncodeCache < 0) {
    throw ASRError::processingFailed("Mel input is narrower than its cached frames");
  }
  ml::MultiArray result = ml::MultiArray::make({1, melFeatures, totalMelFrames}, ml::DataType::float32);
  float* out = result.dataAs<float>();
  if (melCache) {
    const MelView cache = melView(melCache, melFeatures, "Mel cache");
    // A cache wider than the left context would run into the chunk's
    // columns; only its last preEncodeCache frames can be context.
    const std::int64_t frames = std::min(cache.frames, preEncodeCache);
    copyMelFrames(cache, cache.frames - frames, out, totalMelFrames, 0, melFeatures, frames);
  }
  const std::int64_t frames = std::min(totalMelFrames - preEncodeCache, chunk.frames);
  copyMelFrames(chunk, 0, out, totalMelFrames, preEncodeCache, melFeatures, frames);
  return result;
}

ml::MultiArray extractNemotronMelCache(const ml::MultiArray& chunkMel, std::int64_t melFeatures,
                                       std::int64_t preEncodeCache) {
  const MelView chunk = melView(chunkMel, melFeatures, "Chunk mel");
  const std::int64_t frames = std::max<std::int64_t>(0, std::min(chunk.frames, preEncodeCache));
  ml::MultiArray result = ml::MultiArray::make({1, melFeatures, frames}, ml::DataType::float32);
  copyMelFrames(chunk, chunk.frames - frames, result.dataAs<float>(), frames, 0, melFeatures, frames);
  return result;
}

ml::MultiArray NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
  if (!mel) throw ASRError::processingFailed("Nemotron mel extractor has no spectrogram");
  const AudioMelSpectrogram::FlatResult flat =
      mel->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  const std::int64_t frames = flat.numFrames;
  if (nMels <= 0 || frames < 0 || static_cast<std::int64_t>(flat.mel.size()) != frames * nMels) {
    throw ASRError::processingFailed("Nemotron mel extractor expects " + std::to_string(nMels) +
                                     " bins per frame but the spectrogram gave " + std::to_string(flat.mel.size()) +
                                     " values for " + std::to_string(frames) + " frames");
  }
  ml::MultiArray array = ml::MultiArray::make({1, nMels, frames}, ml::DataType::float32);
  float* out = array.dataAs<float>();
  const float* in = flat.mel.data();
  // One pass over the output: band m's values over time are contiguous.
  for (std::int64_t m = 0; m < nMels; ++m) {
    float* row = out + m * frames;
    for (std::int64_t t = 0; t < frames; ++t) row[t] = in[t * nMels + m];
  }
  return array;
}

}  // namespace kestrelvox
