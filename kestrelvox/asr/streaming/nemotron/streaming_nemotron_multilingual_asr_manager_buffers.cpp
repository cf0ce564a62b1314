// The mel cache between chunks, the energy-gate settings and the per-step
// slices of the encoder outputs.

#include <algorithm>
#include <cstring>
#include <span>

#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "kestrelvox/shared/base/environment_values.h"

namespace kestrelvox {

namespace {

namespace ml = platform::ml;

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

// The `count` elements [0, fixed, i] (runAxis 2) or [0, i, fixed] (runAxis 1)
// of a three-axis array, whatever its element type: float32 is read
// directly through the strides, anything else (a model answering in
// float16) through the array's own reader.
void readRun(const ml::MultiArray& source, std::int64_t fixed, std::size_t runAxis, std::int64_t count, float* out) {
  const std::size_t fixedAxis = runAxis == 1 ? 2 : 1;
  if (source.dataType() == ml::DataType::float32) {
    const std::int64_t stride = source.strides()[runAxis];
    const float* data = source.dataAs<const float>() + fixed * source.strides()[fixedAxis];
    if (stride == 1) {
      std::memcpy(out, data, static_cast<std::size_t>(count) * sizeof(float));
    } else {
      for (std::int64_t i = 0; i < count; ++i) out[i] = data[i * stride];
    }
    return;
  }
  std::int64_t index[3] = {0, 0, 0};
  index[fixedAxis] = fixed;
  for (std::int64_t i = 0; i < count; ++i) {
    index[runAxis] = i;
    out[i] = static_cast<float>(source.value(std::span<const std::int64_t>(index, 3)));
  }
}

void requireSteps(const ml::MultiArray& source, std::int64_t timeAxis, std::int64_t timeIndex, const char* what) {
  if (!source || source.shape().size() != 3 || source.shape()[0] < 1 || timeIndex < 0 ||
      timeIndex >= source.shape()[static_cast<std::size_t>(timeAxis)]) {
    throw ASRError::processingFailed(std::string(what) + " has no step " + std::to_string(timeIndex));
  }
}

// Fills `count` floats from the start of `destination` with the run.
void fillRun(const ml::MultiArray& destination, const ml::MultiArray& source, std::int64_t fixed, std::size_t runAxis,
             std::int64_t count) {
  if (!destination || destination.dataType() != ml::DataType::float32 || !destination.isContiguous() ||
      destination.count() < count) {
    throw ASRError::processingFailed("Step buffer is too small for the step");
  }
  readRun(source, fixed, runAxis, count, destination.dataAs<float>());
}

}  // namespace

// ---- settings ----

float StreamingNemotronMultilingualAsrManager::readVadRmsThreshold() {
  const std::optional<float> value = environmentFloat("KESTRELVOX_VAD_RMS_THRESHOLD");
  return value && *value > 0.0f && *value < 1.0f ? *value : 0.0f;
}

std::int64_t StreamingNemotronMultilingualAsrManager::readVadHangoverChunks() {
  const std::optional<std::int64_t> value = environmentInteger("KESTRELVOX_VAD_HANGOVER_CHUNKS");
  return value && *value >= 1 ? *value : 2;
}

float StreamingNemotronMultilingualAsrManager::vadRmsThreshold() {
  static const float threshold = readVadRmsThreshold();
  return threshold;
}

std::int64_t StreamingNemotronMultilingualAsrManager::vadHangoverChunks() {
  static const std::int64_t hangover = readVadHangoverChunks();
  return hangover;
}

// ---- mel cache ----

ml::MultiArray StreamingNemotronMultilingualAsrManager::prependMelCachePure(const ml::MultiArray& melCache,
                                                                           const ml::MultiArray& chunkMel,
                                                                           std::int64_t totalMelFrames,
                                                                           std::int64_t melFeatures,
                                                                           std::int64_t preEncodeCache) {
  const MelView chunk = melView(chunkMel, melFeatures, "Chunk mel");
  if (totalMelFrames < preEncodeCache || preEncodeCache < 0) {
    throw ASRError::processingFailed("Mel input is narrower than its cached frames");
  }
  ml::MultiArray result = ml::MultiArray::make({1, melFeatures, totalMelFrames}, ml::DataType::float32);
  float* out = result.dataAs<float>();
  std::fill(out, out + melFeatures * totalMelFrames, 0.0f);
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

ml::MultiArray StreamingNemotronMultilingualAsrManager::extractMelCachePure(const ml::MultiArray& chunkMel,
                                                                           std::int64_t melFeatures,
                                                                           std::int64_t preEncodeCache) {
  const MelView chunk = melView(chunkMel, melFeatures, "Chunk mel");
  const std::int64_t frames = std::max<std::int64_t>(0, std::min(chunk.frames, preEncodeCache));
  ml::MultiArray result = ml::MultiArray::make({1, melFeatures, frames}, ml::DataType::float32);
  copyMelFrames(chunk, chunk.frames - frames, result.dataAs<float>(), frames, 0, melFeatures, frames);
  return result;
}

ml::MultiArray StreamingNemotronMultilingualAsrManager::prependMelCache(const ml::MultiArray& chunkMel) const {
  return prependMelCachePure(melCache_, chunkMel, config_.totalMelFrames, config_.melFeatures, config_.preEncodeCache);
}

ml::MultiArray StreamingNemotronMultilingualAsrManager::extractMelCache(const ml::MultiArray& chunkMel) const {
  return extractMelCachePure(chunkMel, config_.melFeatures, config_.preEncodeCache);
}

// ---- step slices ----

void StreamingNemotronMultilingualAsrManager::fillEncoderStep(const ml::MultiArray& destination,
                                                              const ml::MultiArray& encoded, std::int64_t timeIndex) {
  requireSteps(encoded, 2, timeIndex, "Encoder output");
  fillRun(destination, encoded, timeIndex, 1, encoded.shape()[1]);
}

ml::MultiArray StreamingNemotronMultilingualAsrManager::extractEncoderStep(const ml::MultiArray& encoded,
                                                                          std::int64_t timeIndex) {
  requireSteps(encoded, 2, timeIndex, "Encoder output");
  ml::MultiArray step = ml::MultiArray::make({1, encoded.shape()[1], 1}, ml::DataType::float32);
  readRun(encoded, timeIndex, 1, encoded.shape()[1], step.dataAs<float>());
  return step;
}

void StreamingNemotronMultilingualAsrManager::fillEncoderProjStep(const ml::MultiArray& destination,
                                                                  const ml::MultiArray& encoderProj,
                                                                  std::int64_t timeIndex) {
  requireSteps(encoderProj, 1, timeIndex, "Encoder projection");
  fillRun(destination, encoderProj, timeIndex, 2, encoderProj.shape()[2]);
}

ml::MultiArray StreamingNemotronMultilingualAsrManager::extractEncoderProjStep(const ml::MultiArray& encoderProj,
                                                                              std::int64_t timeIndex) {
  requireSteps(encoderProj, 1, timeIndex, "Encoder projection");
  ml::MultiArray step = ml::MultiArray::make({1, 1, encoderProj.shape()[2]}, ml::DataType::float32);
  readRun(encoderProj, timeIndex, 2, encoderProj.shape()[2], step.dataAs<float>());
  return step;
}

ml::MultiArray StreamingNemotronMultilingualAsrManager::sliceDecoderOutput(const ml::MultiArray& decoderOut) {
  requireSteps(decoderOut, 2, 0, "Decoder output");
  ml::MultiArray step = ml::MultiArray::make({1, decoderOut.shape()[1], 1}, ml::DataType::float32);
  readRun(decoderOut, 0, 1, decoderOut.shape()[1], step.dataAs<float>());
  return step;
}

}  // namespace kestrelvox
