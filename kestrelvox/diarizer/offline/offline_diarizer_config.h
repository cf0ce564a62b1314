#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// Every setting of whole-file diarization. Plain values, copied freely;
// nothing validates until validate() is called.
namespace kestrelvox {

// How the embedding loop may reuse an embedding it computed for the same
// local speaker: by the cosine similarity of the masks, or never.
class EmbeddingSkipStrategy {
 public:
  struct MaskSimilarity {
    float threshold = 0;
    bool operator==(const MaskSimilarity&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };

  EmbeddingSkipStrategy() = default;
  static EmbeddingSkipStrategy maskSimilarity(float threshold) { return EmbeddingSkipStrategy(MaskSimilarity{threshold}); }
  static EmbeddingSkipStrategy none() { return EmbeddingSkipStrategy(None{}); }

  bool isNone() const { return std::holds_alternative<None>(value_); }
  // The threshold of maskSimilarity; none for `none`.
  std::optional<float> threshold() const {
    if (const auto* mask = std::get_if<MaskSimilarity>(&value_)) return mask->threshold;
    return std::nullopt;
  }
  bool operator==(const EmbeddingSkipStrategy&) const = default;

 private:
  explicit EmbeddingSkipStrategy(std::variant<None, MaskSimilarity> value) : value_(value) {}
  std::variant<None, MaskSimilarity> value_;
};

struct OfflineDiarizerConfig {
  struct Segmentation {
    double windowDurationSeconds = 10.0;
    std::int64_t sampleRate = 16000;
    double minDurationOn = 0.0;
    double minDurationOff = 0.0;
    double stepRatio = 0.2;
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;
    static Segmentation community() { return {}; }
  };
  struct Embedding {
    std::int64_t batchSize = 32;
    bool excludeOverlap = true;
    double minSegmentDurationSeconds = 1.0;
    EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();
    static Embedding community() { return {}; }
  };
  struct Clustering {
    double threshold = 0.6;
    double warmStartFa = 0.07;
    double warmStartFb = 0.8;
    std::optional<std::int64_t> minSpeakers;
    std::optional<std::int64_t> maxSpeakers;
    std::optional<std::int64_t> numSpeakers;
    bool constrainedAssignment = true;
    static Clustering community() { return {}; }
  };
  struct VBx {
    std::int64_t maxIterations = 20;
    double convergenceTolerance = 1e-4;
    static VBx community() { return {}; }
  };
  struct PostProcessing {
    double minGapDurationSeconds = 0.1;
    bool exclusiveSegments = true;
    static PostProcessing community() { return {}; }
  };
  struct ZeroVoteReembed {
    bool enabled = false;
    double minDurationSeconds = 0.4;
    static ZeroVoteReembed disabled() { return {}; }
  };
  struct Export {
    std::optional<std::string> embeddingsPath;
    static Export none() { return {}; }
  };

  Segmentation segmentation;
  Embedding embedding;
  Clustering clustering;
  VBx vbx;
  PostProcessing postProcessing;
  ZeroVoteReembed zeroVoteReembed;
  Export exportSettings;  // `export` is a C++ keyword
  bool exposeChunkEmbeddings = false;

  // The preset named `default` (a C++ keyword).
  static OfflineDiarizerConfig defaults() { return {}; }

  // The flat form: each argument goes to its nested field; the speaker
  // counts are absent, constrained assignment on, zero-vote re-embedding off
  // (0.4 s) and chunk embeddings not exposed.
  static OfflineDiarizerConfig flat(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                                    std::int64_t sampleRate, double segmentationStepRatio,
                                    std::int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
                                    EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration,
                                    double minGapDuration, bool exclusiveSegments, float speechOnsetThreshold,
                                    float speechOffsetThreshold, double segmentationMinDurationOn,
                                    double segmentationMinDurationOff, std::int64_t maxVBxIterations,
                                    double convergenceTolerance, std::optional<std::string> embeddingExportPath);

  // Window length in samples: windowDurationSeconds x sampleRate truncated;
  // a product that is NaN gives 0 and one beyond 64 bits saturates.
  std::int64_t samplesPerWindow() const;
  // stepRatio x samplesPerWindow truncated (saturating), at least 1.
  std::int64_t samplesPerStep() const;

  // Throws OfflineDiarizationError (invalidConfiguration or
  // invalidBatchSize) for the first rule broken.
  void validate() const;

  OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
  OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;

  // Flat accessors of the most used nested fields.
  double clusteringThreshold() const { return clustering.threshold; }
  void setClusteringThreshold(double v) { clustering.threshold = v; }
  double Fa() const { return clustering.warmStartFa; }
  void setFa(double v) { clustering.warmStartFa = v; }
  double Fb() const { return clustering.warmStartFb; }
  void setFb(double v) { clustering.warmStartFb = v; }
  double windowDuration() const { return segmentation.windowDurationSeconds; }
  void setWindowDuration(double v) { segmentation.windowDurationSeconds = v; }
  std::int64_t sampleRate() const { return segmentation.sampleRate; }
  void setSampleRate(std::int64_t v) { segmentation.sampleRate = v; }
  double segmentationStepRatio() const { return segmentation.stepRatio; }
  void setSegmentationStepRatio(double v) { segmentation.stepRatio = v; }
  float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
  void setSpeechOnsetThreshold(float v) { segmentation.speechOnsetThreshold = v; }
  float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
  void setSpeechOffsetThreshold(float v) { segmentation.speechOffsetThreshold = v; }
  double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
  void setSegmentationMinDurationOn(double v) { segmentation.minDurationOn = v; }
  double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
  void setSegmentationMinDurationOff(double v) { segmentation.minDurationOff = v; }
  std::int64_t embeddingBatchSize() const { return embedding.batchSize; }
  void setEmbeddingBatchSize(std::int64_t v) { embedding.batchSize = v; }
  bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
  void setEmbeddingExcludeOverlap(bool v) { embedding.excludeOverlap = v; }
  EmbeddingSkipStrategy embeddingSkipStrategy() const { return embedding.skipStrategy; }
  void setEmbeddingSkipStrategy(EmbeddingSkipStrategy v) { embedding.skipStrategy = v; }
  double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
  void setMinSegmentDuration(double v) { embedding.minSegmentDurationSeconds = v; }
  std::int64_t maxVBxIterations() const { return vbx.maxIterations; }
  void setMaxVBxIterations(std::int64_t v) { vbx.maxIterations = v; }
  double convergenceTolerance() const { return vbx.convergenceTolerance; }
  void setConvergenceTolerance(double v) { vbx.convergenceTolerance = v; }
  double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
  void setMinGapDuration(double v) { postProcessing.minGapDurationSeconds = v; }
  bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
  void setExclusiveSegments(bool v) { postProcessing.exclusiveSegments = v; }
  const std::optional<std::string>& embeddingExportPath() const { return exportSettings.embeddingsPath; }
  void setEmbeddingExportPath(std::optional<std::string> v) { exportSettings.embeddingsPath = std::move(v); }
};

}  // namespace kestrelvox
