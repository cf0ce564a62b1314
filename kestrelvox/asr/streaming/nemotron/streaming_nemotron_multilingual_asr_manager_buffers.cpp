// The mel cache between chunks, the energy-gate settings and the per-step
// slices of the encoder outputs.

#include <algorithm>
#include <cstring>
#include <span>

#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "kestrelvox/asr/streaming/nemotron_mel_extractor.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "kestrelvox/shared/base/environment_values.h"

namespace kestrelvox {

namespace {

namespace ml = platform::ml;

void requireSteps(const ml::MultiArray& source, std::int64_t timeAxis, std::int64_t timeIndex, const char* what) {
  if (!source || source.shape().size() != 3 || source.shape()[0] < 1 || timeIndex < 0 ||
      timeIndex >= source.shape()[static_cast<std::size_t>(timeAxis)]) {
    throw ASRError::processingFailed(std::string(what) + " has no step " + std::to_string(timeIndex));
  }
}

// Fills `count` floats from the start of `destination` with the `count`
// elements [0, fixed, i] (runAxis 2) or [0, i, fixed] (runAxis 1) of a
// three-axis array, whatever its element type.
void fillRun(const ml::MultiArray& destination, const ml::MultiArray& source, std::int64_t fixed, std::size_t runAxis,
             std::int64_t count) {
  if (!destination || destination.dataType() != ml::DataType::float32 || !destination.isContiguous() ||
      destination.count() < count) {
    throw ASRError::processingFailed("Step buffer is too small for the step");
  }
  const std::size_t fixedAxis = runAxis == 1 ? 2 : 1;
  readFloats(source, fixed * source.strides()[fixedAxis], source.strides()[runAxis], count,
             destination.dataAs<float>());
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
  return prependNemotronMelCache(melCache, chunkMel, totalMelFrames, melFeatures, preEncodeCache);
}

ml::MultiArray StreamingNemotronMultilingualAsrManager::extractMelCachePure(const ml::MultiArray& chunkMel,
                                                                           std::int64_t melFeatures,
                                                                           std::int64_t preEncodeCache) {
  return extractNemotronMelCache(chunkMel, melFeatures, preEncodeCache);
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
  return timeStep(encoded, timeIndex);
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
  readFloats(encoderProj, timeIndex * encoderProj.strides()[1], encoderProj.strides()[2], encoderProj.shape()[2],
             step.dataAs<float>());
  return step;
}

ml::MultiArray StreamingNemotronMultilingualAsrManager::sliceDecoderOutput(const ml::MultiArray& decoderOut) {
  requireSteps(decoderOut, 2, 0, "Decoder output");
  return timeStep(decoderOut, 0);
}

}  // namespace kestrelvox
