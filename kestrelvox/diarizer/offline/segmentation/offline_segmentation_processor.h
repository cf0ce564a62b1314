#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "kestrelvox/diarizer/offline/offline_diarization_types.h"
#include "kestrelvox/diarizer/offline/offline_diarizer_config.h"
#include "kestrelvox/shared/audio/audio_sample_source.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/ml/ane_memory_optimizer.h"
#include "platform/ml/model.h"

namespace kestrelvox {

// The chunk handler's answer: keep delivering windows, or deliver no more.
enum class SegmentationChunkContinuation { proceed, stop };

using SegmentationChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

// Writes "[Profiling] " + message + a line feed to standard error; a failed
// write only logs a warning on `logger`.
void emitProfileLog(std::string_view message, const AppLogger& logger);

// The first stage of whole-file diarization: overlapping windows through the
// powerset segmentation model in batches of up to 32, each frame decoded
// into normalised class log-probabilities and hard activity of the window's
// three local speakers. Copies share the pooled model inputs.
class OfflineSegmentationProcessor {
 public:
  OfflineSegmentationProcessor();

  // Hands every decoded window to `chunkHandler` (until it answers stop)
  // right after decoding it, and returns the whole segmentation. Throws
  // noSpeechDetected for an empty source, processingFailed for an output it
  // cannot read (naming what it got), the model's errors, and
  // CancellationError when `stop` is requested (checked before a batch is
  // filled, before its prediction and after it is decoded).
  SegmentationOutput process(const AudioSampleSource& audioSource, const platform::ml::Model& segmentationModel,
                             const OfflineDiarizerConfig& config, const SegmentationChunkHandler& chunkHandler = nullptr,
                             std::stop_token stop = {}) const;

 private:
  void warmUp(const platform::ml::Model& segmentationModel, std::int64_t chunkSize, std::stop_token stop) const;

  AppLogger logger_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace kestrelvox
