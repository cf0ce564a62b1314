#include "talvex/core/text_artifact.h"

#include "talvex/core/record_json.h"

namespace talvex {

void to_json(nlohmann::json& json, const TextArtifact& artifact) {
  json = {{"text", artifact.text},
          {"sourceDigest", artifact.sourceDigest},
          {"engine", artifact.engine},
          {"createdAt", recordjson::write(artifact.createdAt)}};
  if (artifact.segments) json["segments"] = *artifact.segments;
}

void from_json(const nlohmann::json& json, TextArtifact& artifact) {
  const recordjson::Reader reader(json);
  artifact.text = reader.required<std::string>("text");
  artifact.sourceDigest = reader.required<std::string>("sourceDigest");
  artifact.engine = reader.required<std::string>("engine");
  artifact.createdAt = reader.required<Date>("createdAt");
  artifact.segments = reader.optional<std::vector<TranscriptSegment>>("segments");
}

void to_json(nlohmann::json& json, const TextJob& job) {
  json = {{"kind", job.kind}, {"state", job.state}};
  if (job.message) json["message"] = *job.message;
}

void from_json(const nlohmann::json& json, TextJob& job) {
  const recordjson::Reader reader(json);
  job.kind = reader.required<std::string>("kind");
  job.state = reader.required<std::string>("state");
  job.message = reader.optional<std::string>("message");
}

}  // namespace talvex
