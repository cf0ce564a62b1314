#include "kestrelvox/diarizer/segmentation_processor.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "kestrelvox/shared/ml/diarizer_error.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "kestrelvox/shared/ml/zero_copy_feature_provider.h"
#include "platform/dsp/vector_ops.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

// The scores of a [1, frames, classCount] output as frames × classCount
// floats, whatever its element type and strides.
std::vector<float> readScores(const ml::MultiArray& segments, std::int64_t frames) {
  constexpr std::int64_t classes = SegmentationProcessor::classCount;
  std::vector<float> scores(static_cast<std::size_t>(frames * classes));
  const ml::Strides& strides = segments.strides();
  if (segments.dataType() == ml::DataType::float32 && strides[2] == 1) {
    const float* base = segments.dataAs<const float>();
    for (std::int64_t f = 0; f < frames; ++f) {
      platform::dsp::copy(base + f * strides[1], scores.data() + f * classes, classes);
    }
    return scores;
  }
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::int64_t c = 0; c < classes; ++c) {
      scores[static_cast<std::size_t>(f * classes + c)] = static_cast<float>(segments.value({0, f, c}));
    }
  }
  return scores;
}

std::size_t bestClass(std::span<const float> scores, std::int64_t frame) {
  return platform::dsp::maxWithIndex(scores.data() + frame * SegmentationProcessor::classCount,
                                     SegmentationProcessor::classCount)
      .index;
}

}  // namespace

SegmentationProcessor::Output SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 const ml::Model& segmentationModel,
                                                                 std::int64_t chunkSize) {
  if (chunkSize < 1) throw DiarizerError::processingFailed("Invalid chunk size " + std::to_string(chunkSize));
  ml::MultiArray audio = memoryOptimizer_.createAlignedArray({1, 1, chunkSize}, ml::DataType::float32);
  const auto copied = std::min<std::size_t>(static_cast<std::size_t>(chunkSize), audioChunk.size());
  memoryOptimizer_.optimizedCopy(audioChunk.first(copied), audio, 0, true);

  const ZeroCopyDiarizerFeatureProvider inputs({{"audio", audio}});
  prefetchToNeuralEngine(audio);
  ml::DictionaryFeatureProvider outputs = segmentationModel.prediction(inputs);

  const ml::MultiArray segments = outputs.multiArray("segments");
  if (!segments) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  // The classes index the powerset table: any other layout would be read
  // out of bounds or mean something else.
  const ml::Shape& shape = segments.shape();
  if (shape.size() != 3 || shape[0] != 1 || shape[2] != classCount) {
    throw DiarizerError::processingFailed("Unexpected segments output shape " + ml::formatShape(shape) +
                                          ", expected [1, frames, 7]");
  }
  const std::int64_t frames = shape[1];
  const std::vector<float> scores = readScores(segments, frames);
  // A NaN score never wins the powerset choice, so a frame of them would
  // read as silence.
  requireFiniteOutput(std::span<const float>(scores), "Segmentation model output segments",
                      DiarizerError::processingFailed);
  return {powersetConversionOptimized(scores, frames), std::move(outputs)};
}

SegmentationResult SegmentationProcessor::powersetConversionOptimized(std::span<const float> scores,
                                                                     std::int64_t frames) {
  frames = std::min<std::int64_t>(frames, static_cast<std::int64_t>(scores.size()) / classCount);
  if (frames <= 0) return SegmentationResult(1);
  ml::MultiArray activities;
  try {
    activities = memoryOptimizer_.createAlignedArray({1, frames, 3}, ml::DataType::float32);
  } catch (const DiarizerError&) {
    return powersetConversionFallback(scores, frames);
  }
  float* base = activities.dataAs<float>();
  const std::int64_t frameStride = activities.strides()[1];
  for (std::int64_t f = 0; f < frames; ++f) {
    for (const int speaker : powerset[bestClass(scores, f)]) {
      if (speaker >= 0) base[f * frameStride + speaker] = 1.0f;
    }
  }
  SegmentationResult result(1);
  std::vector<SpeakerActivity>& window = result.front();
  window.resize(static_cast<std::size_t>(frames));
  for (std::int64_t f = 0; f < frames; ++f) {
    std::copy_n(base + f * frameStride, 3, window[static_cast<std::size_t>(f)].begin());
  }
  return result;
}

SegmentationResult SegmentationProcessor::powersetConversionFallback(std::span<const float> scores,
                                                                    std::int64_t frames) {
  frames = std::min<std::int64_t>(frames, static_cast<std::int64_t>(scores.size()) / classCount);
  SegmentationResult result(1);
  std::vector<SpeakerActivity>& window = result.front();
  window.assign(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0)), SpeakerActivity{});
  for (std::int64_t f = 0; f < frames; ++f) {
    const float* row = scores.data() + f * classCount;
    std::size_t best = 0;
    for (std::size_t c = 1; c < static_cast<std::size_t>(classCount); ++c) {
      // NaN scores lose, as in the vector routine.
      if (row[c] > row[best] || (std::isnan(row[best]) && !std::isnan(row[c]))) best = c;
    }
    for (const int speaker : powerset[best]) {
      if (speaker >= 0) window[static_cast<std::size_t>(f)][static_cast<std::size_t>(speaker)] = 1.0f;
    }
  }
  return result;
}

}  // namespace kestrelvox
