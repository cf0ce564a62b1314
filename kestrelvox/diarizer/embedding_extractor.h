#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/ml/ane_memory_optimizer.h"
#include "platform/ml/model.h"
#include "platform/ml/multi_array.h"

// Runs the diarizer's speaker-embedding model: one 256-value embedding per
// frame mask over one window of audio. Short audio is repeated to fill the
// window and each mask is repeated in step with it.
namespace kestrelvox {

class EmbeddingExtractor {
 public:
  static constexpr std::int64_t windowLength = 160000;
  static constexpr std::size_t embeddingLength = 256;

  explicit EmbeddingExtractor(platform::ml::Model embeddingModel);
  EmbeddingExtractor(const EmbeddingExtractor&) = delete;
  EmbeddingExtractor& operator=(const EmbeddingExtractor&) = delete;

  // One embedding per mask, in mask order. A mask summing to less than
  // `minActivityThreshold`, and a model answer without a usable "embedding"
  // (missing, or fewer than 256 values in row 0), give 256 zeros; the latter
  // is logged as a warning once per call. Throws
  // DiarizerError::processingFailed when a mask's length differs from the
  // first one's; prediction errors and DiarizerError::memoryAllocationFailed
  // pass through, and no partial list is returned.
  std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                const std::vector<std::vector<float>>& masks,
                                                float minActivityThreshold);

 private:
  void fillWaveformBuffer(std::span<const float> audio, const platform::ml::MultiArray& waveform);
  // Row `speakerIndex`'s first 256 values; absent when the rows are shorter.
  static std::optional<std::vector<float>> extractEmbeddingOptimized(const platform::ml::MultiArray& from,
                                                                     std::int64_t speakerIndex);

  platform::ml::Model wespeakerModel_;
  AppLogger logger_{"EmbeddingExtractor"};
  ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace kestrelvox
