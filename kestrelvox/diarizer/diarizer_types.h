#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/ml/diarizer_error.h"

// The records the diarizers take and return.
namespace kestrelvox {

// Settings of the chunked diarizer.
struct DiarizerConfig {
  float clusteringThreshold = 0.7f;         // base cosine-distance threshold of speaker matching
  float minSpeechDuration = 1.0f;           // seconds, handed to the speaker database
  float minEmbeddingUpdateDuration = 2.0f;  // seconds, handed to the speaker database
  float minSilenceGap = 0.5f;               // seconds; carried for callers
  std::int64_t numClusters = -1;            // carried for callers
  float minActiveFramesCount = 10.0f;       // active segmentation frames a local speaker needs
  bool debugMode = false;                   // also fill the result's speakerDatabase and timings
  float chunkDuration = 10.0f;              // seconds
  float chunkOverlap = 0.0f;                // seconds

  static const DiarizerConfig& defaultConfig();

  bool operator==(const DiarizerConfig&) const = default;
};

// One speaker turn, identified by an `id` that every construction makes anew.
class TimedSpeakerSegment {
 public:
  TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                      float endTimeSeconds, float qualityScore);

  const Uuid& id() const { return id_; }
  const std::string& speakerId() const { return speakerId_; }
  const std::vector<float>& embedding() const { return embedding_; }
  float startTimeSeconds() const { return startTimeSeconds_; }
  float endTimeSeconds() const { return endTimeSeconds_; }
  float qualityScore() const { return qualityScore_; }
  // End minus start; negative when the end lies before the start.
  float durationSeconds() const { return endTimeSeconds_ - startTimeSeconds_; }

 private:
  Uuid id_;
  std::string speakerId_;
  std::vector<float> embedding_;
  float startTimeSeconds_;
  float endTimeSeconds_;
  float qualityScore_;
};

// The embedding of one local speaker in one chunk.
struct ChunkEmbedding {
  std::string speakerId;
  int chunkIndex = 0;
  int speakerIndex = 0;
  double startTimeSeconds = 0;
  double endTimeSeconds = 0;
  std::vector<float> embedding256;
  std::vector<double> rho128;

  bool operator==(const ChunkEmbedding&) const = default;
};

// Stage durations of one run, in seconds, with two totals computed at
// construction (and kept as read when decoded).
class PipelineTimings {
 public:
  PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                  double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

  double modelCompilationSeconds() const { return modelCompilationSeconds_; }
  double audioLoadingSeconds() const { return audioLoadingSeconds_; }
  double segmentationSeconds() const { return segmentationSeconds_; }
  double embeddingExtractionSeconds() const { return embeddingExtractionSeconds_; }
  double speakerClusteringSeconds() const { return speakerClusteringSeconds_; }
  double postProcessingSeconds() const { return postProcessingSeconds_; }
  // Segmentation + embedding extraction + speaker clustering.
  double totalInferenceSeconds() const { return totalInferenceSeconds_; }
  // All six stages.
  double totalProcessingSeconds() const { return totalProcessingSeconds_; }

  // Stage name ("Model Compilation", "Audio Loading", "Segmentation",
  // "Embedding Extraction", "Speaker Clustering", "Post Processing") -> its
  // percentage of totalProcessingSeconds; empty when that total is not above 0.
  std::map<std::string, double> stagePercentages() const;
  // The stage with the largest duration, the earlier stage winning a tie.
  std::string bottleneckStage() const;

  bool operator==(const PipelineTimings&) const = default;

  friend struct nlohmann::adl_serializer<PipelineTimings>;

 private:
  PipelineTimings() = default;

  double modelCompilationSeconds_ = 0;
  double audioLoadingSeconds_ = 0;
  double segmentationSeconds_ = 0;
  double embeddingExtractionSeconds_ = 0;
  double speakerClusteringSeconds_ = 0;
  double postProcessingSeconds_ = 0;
  double totalInferenceSeconds_ = 0;
  double totalProcessingSeconds_ = 0;
};

// The outcome of one diarization run.
struct DiarizationResult {
  std::vector<TimedSpeakerSegment> segments;
  std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;  // speaker id -> embedding
  std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
  std::optional<PipelineTimings> timings;
};

struct ModelPaths {
  std::filesystem::path segmentationPath;
  std::filesystem::path embeddingPath;
};

struct AudioValidationResult {
  bool isValid = false;
  float durationSeconds = 0;
  std::vector<std::string> issues;
};

}  // namespace kestrelvox

// JSON forms: objects whose keys are the field names, written in declaration
// order when the target is an nlohmann::ordered_json. Reading requires every
// key (a missing key or a value of another type throws
// nlohmann::json::exception; other keys are ignored); PipelineTimings keeps
// its two totals as read. Writing a value that is not finite throws
// std::invalid_argument. Include <nlohmann/json.hpp> to use.
template <>
struct nlohmann::adl_serializer<kestrelvox::ChunkEmbedding> {
  static kestrelvox::ChunkEmbedding from_json(const nlohmann::json& json);
  static kestrelvox::ChunkEmbedding from_json(const nlohmann::ordered_json& json);
  static void to_json(nlohmann::json& json, const kestrelvox::ChunkEmbedding& embedding);
  static void to_json(nlohmann::ordered_json& json, const kestrelvox::ChunkEmbedding& embedding);
};

template <>
struct nlohmann::adl_serializer<kestrelvox::PipelineTimings> {
  static kestrelvox::PipelineTimings from_json(const nlohmann::json& json);
  static kestrelvox::PipelineTimings from_json(const nlohmann::ordered_json& json);
  static void to_json(nlohmann::json& json, const kestrelvox::PipelineTimings& timings);
  static void to_json(nlohmann::ordered_json& json, const kestrelvox::PipelineTimings& timings);

 private:
  template <typename Json>
  static kestrelvox::PipelineTimings read(const Json& json);
};
