#include "kestrelvox/diarizer/offline/offline_diarizer_config.h"

#include <cmath>
#include <limits>

#include "kestrelvox/diarizer/offline/offline_diarization_types.h"
#include "kestrelvox/shared/base/text_format.h"

namespace kestrelvox {

namespace {

// Truncation toward zero that never converts an out-of-range product.
std::int64_t saturatingTruncate(double value) {
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (std::isnan(value)) return 0;
  if (value >= limit) return std::numeric_limits<std::int64_t>::max();
  if (value < -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

[[noreturn]] void invalid(std::string message) {
  throw OfflineDiarizationError::invalidConfiguration(std::move(message));
}

}  // namespace

OfflineDiarizerConfig OfflineDiarizerConfig::flat(
    double clusteringThreshold, double Fa, double Fb, double windowDuration, std::int64_t sampleRate,
    double segmentationStepRatio, std::int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
    EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration, double minGapDuration,
    bool exclusiveSegments, float speechOnsetThreshold, float speechOffsetThreshold,
    double segmentationMinDurationOn, double segmentationMinDurationOff, std::int64_t maxVBxIterations,
    double convergenceTolerance, std::optional<std::string> embeddingExportPath) {
  OfflineDiarizerConfig config;
  config.segmentation = {windowDuration,           sampleRate,           segmentationMinDurationOn,
                         segmentationMinDurationOff, segmentationStepRatio, speechOnsetThreshold,
                         speechOffsetThreshold};
  config.embedding = {embeddingBatchSize, embeddingExcludeOverlap, minSegmentDuration, embeddingSkipStrategy};
  config.clustering.threshold = clusteringThreshold;
  config.clustering.warmStartFa = Fa;
  config.clustering.warmStartFb = Fb;
  config.vbx = {maxVBxIterations, convergenceTolerance};
  config.postProcessing = {minGapDuration, exclusiveSegments};
  config.exportSettings.embeddingsPath = std::move(embeddingExportPath);
  return config;
}

std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
  return saturatingTruncate(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
  const std::int64_t step = saturatingTruncate(segmentation.stepRatio * static_cast<double>(samplesPerWindow()));
  return step < 1 ? 1 : step;
}

void OfflineDiarizerConfig::validate() const {
  const double threshold = clustering.threshold;
  if (!(threshold > 0 && threshold <= 2)) {
    invalid("clustering.threshold must be within (0, 2], got " + formatDouble(threshold));
  }
  if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0)) {
    invalid("clustering warm-start Fa/Fb must be positive (Fa=" + formatDouble(clustering.warmStartFa) +
            ", Fb=" + formatDouble(clustering.warmStartFb) + ")");
  }
  if (!(segmentation.windowDurationSeconds > 0)) {
    invalid("segmentation.windowDurationSeconds must be positive, got " +
            formatDouble(segmentation.windowDurationSeconds));
  }
  if (segmentation.sampleRate < 1) invalid("sampleRate must be positive");
  if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1)) {
    invalid("segmentation.stepRatio must be within (0, 1], got " + formatDouble(segmentation.stepRatio));
  }
  if (embedding.batchSize < 1) throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
  if (embedding.batchSize > 32) {
    throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  }
  if (vbx.maxIterations < 1) invalid("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
  if (!(vbx.convergenceTolerance > 0)) invalid("convergenceTolerance must be positive");
  if (!(embedding.minSegmentDurationSeconds >= 0)) invalid("embedding.minSegmentDuration must be >= 0");
  if (!(postProcessing.minGapDurationSeconds >= 0)) invalid("minGapDuration must be >= 0");
  if (!(zeroVoteReembed.minDurationSeconds >= 0)) {
    invalid("zeroVoteReembed.minDurationSeconds must be >= 0, got " + formatDouble(zeroVoteReembed.minDurationSeconds));
  }
  if (!(segmentation.minDurationOn >= 0)) invalid("segmentation.minDurationOn must be >= 0");
  if (!(segmentation.minDurationOff >= 0)) invalid("segmentation.minDurationOff must be >= 0");
  const float onset = segmentation.speechOnsetThreshold;
  const float offset = segmentation.speechOffsetThreshold;
  if (!(onset >= 0 && onset <= 1)) invalid("speechOnsetThreshold must be within [0, 1], got " + formatFloat(onset));
  if (!(offset >= 0 && offset <= onset)) {
    invalid("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + formatFloat(offset));
  }
  // The stages convert the window length to a sample count; a product that
  // no 64-bit count holds would wrap there.
  const double window = segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate);
  constexpr double limit = 9223372036854775808.0;
  if (!std::isfinite(window) || window >= limit || window < -limit) {
    invalid("segmentation window of " + formatDouble(window) + " samples is out of range");
  }
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  copy.clustering.numSpeakers.reset();
  return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.numSpeakers = exactly;
  copy.clustering.minSpeakers.reset();
  copy.clustering.maxSpeakers.reset();
  return copy;
}

}  // namespace kestrelvox
