#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/ml/ane_memory_optimizer.h"
#include "platform/ml/feature_provider.h"
#include "platform/ml/model.h"

// Runs the diarizer's segmentation model on one window of audio and turns
// its per-frame powerset scores (nobody, one of three local speakers, or one
// of the three pairs) into three 0/1 activities per frame.
namespace kestrelvox {

// Activity of the three local speakers in one frame.
using SpeakerActivity = std::array<float, 3>;
// result[window][frame][speaker]; always one window here.
using SegmentationResult = std::vector<std::vector<SpeakerActivity>>;

class SegmentationProcessor {
 public:
  static constexpr std::int64_t classCount = 7;
  // The active local speakers of each powerset class (-1: none).
  static constexpr std::array<std::array<int, 2>, classCount> powerset = {
      {{-1, -1}, {0, -1}, {1, -1}, {2, -1}, {0, 1}, {0, 2}, {1, 2}}};

  struct Output {
    SegmentationResult segments;
    platform::ml::DictionaryFeatureProvider featureProvider;  // the model's raw outputs
  };

  SegmentationProcessor() = default;

  // Feeds the first min(chunkSize, size) samples of `audioChunk`, padded
  // with silence to `chunkSize`, as "audio" [1, 1, chunkSize]. Throws
  // DiarizerError::processingFailed when the model gives no multi-array
  // "segments" or one not shaped [1, frames, 7]; prediction errors and
  // DiarizerError::memoryAllocationFailed pass through.
  Output getSegments(std::span<const float> audioChunk, const platform::ml::Model& segmentationModel,
                     std::int64_t chunkSize);

  // Scores (frames × classCount, row-major) to activities: the best class of
  // each frame, the first one winning a tie, expanded through `powerset`.
  // The first works in an aligned array and falls back to the second when
  // that array cannot be had; both give the same result.
  SegmentationResult powersetConversionOptimized(std::span<const float> scores, std::int64_t frames);
  static SegmentationResult powersetConversionFallback(std::span<const float> scores, std::int64_t frames);

 private:
  AppLogger logger_{"Segmentation"};
  ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace kestrelvox
