#include "kestrelvox/diarizer/diarizer_types.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "kestrelvox/shared/base/json_values.h"

namespace kestrelvox {

const DiarizerConfig& DiarizerConfig::defaultConfig() {
  static const DiarizerConfig config{};
  return config;
}

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id_(Uuid::random()),
      speakerId_(std::move(speakerId)),
      embedding_(std::move(embedding)),
      startTimeSeconds_(startTimeSeconds),
      endTimeSeconds_(endTimeSeconds),
      qualityScore_(qualityScore) {}

PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds_(modelCompilationSeconds),
      audioLoadingSeconds_(audioLoadingSeconds),
      segmentationSeconds_(segmentationSeconds),
      embeddingExtractionSeconds_(embeddingExtractionSeconds),
      speakerClusteringSeconds_(speakerClusteringSeconds),
      postProcessingSeconds_(postProcessingSeconds),
      totalInferenceSeconds_(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds_(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                              embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

namespace {

std::array<std::pair<const char*, double>, 6> stages(const PipelineTimings& t) {
  return {{{"Model Compilation", t.modelCompilationSeconds()},
           {"Audio Loading", t.audioLoadingSeconds()},
           {"Segmentation", t.segmentationSeconds()},
           {"Embedding Extraction", t.embeddingExtractionSeconds()},
           {"Speaker Clustering", t.speakerClusteringSeconds()},
           {"Post Processing", t.postProcessingSeconds()}}};
}

}  // namespace

std::map<std::string, double> PipelineTimings::stagePercentages() const {
  std::map<std::string, double> percentages;
  if (!(totalProcessingSeconds_ > 0)) return percentages;
  for (const auto& [name, seconds] : stages(*this)) percentages[name] = seconds / totalProcessingSeconds_ * 100;
  return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
  const auto all = stages(*this);
  auto best = all[0];
  for (const auto& stage : all) {
    if (stage.second > best.second) best = stage;
  }
  return best.first;
}

}  // namespace kestrelvox

namespace {

using kestrelvox::ChunkEmbedding;
using kestrelvox::PipelineTimings;
namespace jv = kestrelvox::json_values;

template <typename Json>
Json writeChunk(const ChunkEmbedding& e) {
  Json object = Json::object();
  object["speakerId"] = e.speakerId;
  object["chunkIndex"] = e.chunkIndex;
  object["speakerIndex"] = e.speakerIndex;
  object["startTimeSeconds"] = jv::writableDouble(e.startTimeSeconds, "startTimeSeconds");
  object["endTimeSeconds"] = jv::writableDouble(e.endTimeSeconds, "endTimeSeconds");
  object["embedding256"] = jv::floatArray<Json>(e.embedding256, "embedding256");
  object["rho128"] = jv::doubleArray<Json>(e.rho128, "rho128");
  return object;
}

template <typename Json>
ChunkEmbedding readChunk(const Json& json) {
  ChunkEmbedding e;
  e.speakerId = jv::asString(jv::field(json, "speakerId"), "speakerId");
  e.chunkIndex = jv::asInt(jv::field(json, "chunkIndex"), "chunkIndex");
  e.speakerIndex = jv::asInt(jv::field(json, "speakerIndex"), "speakerIndex");
  e.startTimeSeconds = jv::asDouble(jv::field(json, "startTimeSeconds"), "startTimeSeconds");
  e.endTimeSeconds = jv::asDouble(jv::field(json, "endTimeSeconds"), "endTimeSeconds");
  e.embedding256 = jv::asFloats(jv::field(json, "embedding256"), "embedding256");
  e.rho128 = jv::asDoubles(jv::field(json, "rho128"), "rho128");
  return e;
}

// Keys in the order they are written.
constexpr std::array<const char*, 8> kTimingKeys{
    "modelCompilationSeconds", "audioLoadingSeconds",      "segmentationSeconds",   "embeddingExtractionSeconds",
    "speakerClusteringSeconds", "postProcessingSeconds", "totalInferenceSeconds", "totalProcessingSeconds"};

template <typename Json>
Json writeTimings(const PipelineTimings& t) {
  const std::array<double, 8> values{t.modelCompilationSeconds(),  t.audioLoadingSeconds(),
                                     t.segmentationSeconds(),      t.embeddingExtractionSeconds(),
                                     t.speakerClusteringSeconds(), t.postProcessingSeconds(),
                                     t.totalInferenceSeconds(),    t.totalProcessingSeconds()};
  Json object = Json::object();
  for (std::size_t i = 0; i < kTimingKeys.size(); ++i) object[kTimingKeys[i]] = jv::writableDouble(values[i], kTimingKeys[i]);
  return object;
}

}  // namespace

ChunkEmbedding nlohmann::adl_serializer<ChunkEmbedding>::from_json(const nlohmann::json& json) {
  return readChunk(json);
}
ChunkEmbedding nlohmann::adl_serializer<ChunkEmbedding>::from_json(const nlohmann::ordered_json& json) {
  return readChunk(json);
}
void nlohmann::adl_serializer<ChunkEmbedding>::to_json(nlohmann::json& json, const ChunkEmbedding& embedding) {
  json = writeChunk<nlohmann::json>(embedding);
}
void nlohmann::adl_serializer<ChunkEmbedding>::to_json(nlohmann::ordered_json& json, const ChunkEmbedding& embedding) {
  json = writeChunk<nlohmann::ordered_json>(embedding);
}

template <typename Json>
PipelineTimings nlohmann::adl_serializer<PipelineTimings>::read(const Json& json) {
  std::array<double, 8> values{};
  for (std::size_t i = 0; i < kTimingKeys.size(); ++i) {
    values[i] = jv::asDouble(jv::field(json, kTimingKeys[i]), kTimingKeys[i]);
  }
  PipelineTimings t;
  t.modelCompilationSeconds_ = values[0];
  t.audioLoadingSeconds_ = values[1];
  t.segmentationSeconds_ = values[2];
  t.embeddingExtractionSeconds_ = values[3];
  t.speakerClusteringSeconds_ = values[4];
  t.postProcessingSeconds_ = values[5];
  t.totalInferenceSeconds_ = values[6];
  t.totalProcessingSeconds_ = values[7];
  return t;
}

PipelineTimings nlohmann::adl_serializer<PipelineTimings>::from_json(const nlohmann::json& json) { return read(json); }
PipelineTimings nlohmann::adl_serializer<PipelineTimings>::from_json(const nlohmann::ordered_json& json) {
  return read(json);
}
void nlohmann::adl_serializer<PipelineTimings>::to_json(nlohmann::json& json, const PipelineTimings& timings) {
  json = writeTimings<nlohmann::json>(timings);
}
void nlohmann::adl_serializer<PipelineTimings>::to_json(nlohmann::ordered_json& json, const PipelineTimings& timings) {
  json = writeTimings<nlohmann::ordered_json>(timings);
}
