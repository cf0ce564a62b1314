#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kestrelvox/diarizer/offline/extraction/plda_transform.h"
#include "kestrelvox/diarizer/offline/offline_diarization_types.h"
#include "kestrelvox/diarizer/offline/offline_diarizer_config.h"
#include "kestrelvox/shared/audio/audio_sample_source.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/async_stream.h"
#include "kestrelvox/shared/ml/ane_memory_optimizer.h"
#include "platform/ml/model.h"
#include "platform/ml/model_description.h"

namespace kestrelvox {

// Speaker embeddings of whole-file diarization: the filter-bank model turns
// a window of samples into features, the embedding model pools them under
// one local speaker's per-frame weights into 256 values, and the PLDA
// transform projects batches of them. Copies share the models and the pool
// of mask buffers, so two extraction loops must not run at once on one
// extractor or its copies.
class OfflineEmbeddingExtractor {
 public:
  // Discovers the tensors of both models; throws
  // OfflineDiarizationError::processingFailed (after logging the same text)
  // when one is missing.
  OfflineEmbeddingExtractor(platform::ml::Model fbankModel, platform::ml::Model embeddingModel,
                            PLDATransform pldaTransform, OfflineDiarizerConfig config);

  // The embedding of [startSeconds, endSeconds) treated as the start of a
  // window (no PLDA projection). Throws processingFailed for a span that
  // holds no sample or whose times are not finite sample positions.
  std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds, double endSeconds) const;

  // One TimedEmbedding per usable (window, local speaker) of the stream, in
  // stream order. The stream's error, model and PLDA errors pass through; a
  // stop is checked as each window arrives (CancellationError).
  std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                const AsyncStream<SegmentationChunk>& segmentationStream,
                                                std::stop_token stop = {}) const;
  std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                const SegmentationOutput& segmentation,
                                                std::stop_token stop = {}) const;
  std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio, const SegmentationOutput& segmentation,
                                                std::stop_token stop = {}) const;

  const platform::ml::Shape& fbankInputShape() const { return fbankInputShape_; }
  const platform::ml::Shape& weightInputShape() const { return weightInputShape_; }
  std::int64_t audioSampleCount() const { return audioSampleCount_; }
  std::int64_t weightFrameCount() const { return weightFrameCount_; }
  std::int64_t modelBatchLimit() const { return modelBatchLimit_; }
  const PLDATransform& pldaTransform() const { return pldaTransform_; }

  // Building blocks, public for the loop's tests.
  platform::ml::MultiArray prepareFbankInput(const float* chunk, std::int64_t length) const;
  platform::ml::MultiArray prepareWeightsInput(const std::vector<float>& weights) const;
  std::vector<platform::ml::MultiArray> runFbankBatch(const std::vector<platform::ml::MultiArray>& audioArrays) const;
  platform::ml::MultiArray runFbankModel(const platform::ml::MultiArray& audioArray) const;
  std::vector<float> runEmbeddingModel(const platform::ml::MultiArray& fbankFeatures,
                                       const platform::ml::MultiArray& weightsArray) const;
  // Cosine of two masks in 32-bit floats; 0 for empty, unequal or zero ones.
  static float maskCosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);

  // The shape rules of tensor discovery.
  static std::int64_t resolveElementCount(const std::optional<platform::ml::MultiArrayConstraint>& constraint,
                                          std::int64_t fallback);
  static std::int64_t dimensionHint(const std::optional<platform::ml::MultiArrayConstraint>& constraint);
  static platform::ml::Shape sanitizedShape(const std::optional<platform::ml::MultiArrayConstraint>& constraint,
                                            const platform::ml::Shape& fallback);
  static platform::ml::Shape sanitizedShape(const platform::ml::Shape& values, const platform::ml::Shape& fallback);

 private:
  struct Loop;

  platform::ml::Model fbankModel_;
  platform::ml::Model embeddingModel_;
  PLDATransform pldaTransform_;
  OfflineDiarizerConfig config_;
  AppLogger logger_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  platform::ml::Shape fbankInputShape_;
  platform::ml::Shape weightInputShape_;
  std::int64_t audioSampleCount_ = 0;
  std::int64_t weightFrameCount_ = 0;
  std::int64_t modelBatchLimit_ = 1;
};

}  // namespace kestrelvox
