#include "kestrelvox/diarizer/offline/core/embedding_export.h"

#include <stdexcept>

#include "kestrelvox/shared/base/json_values.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace kestrelvox::EmbeddingExport {

namespace jv = json_values;
using Json = nlohmann::ordered_json;

std::vector<ExportPayload> payloads(const std::vector<TimedEmbedding>& embeddings,
                                    const std::vector<std::int64_t>& assignments) {
  std::vector<ExportPayload> records;
  records.reserve(embeddings.size());
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    const TimedEmbedding& e = embeddings[i];
    records.push_back({e.chunkIndex, e.speakerIndex, e.startFrame, e.endFrame, e.startTime, e.endTime, e.embedding256,
                       e.rho128, i < assignments.size() ? assignments[i] : -1});
  }
  return records;
}

std::string encode(const std::vector<ExportPayload>& records) {
  Json array = Json::array();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ExportPayload& r = records[i];
    try {
      Json object = Json::object();
      object["chunkIndex"] = r.chunkIndex;
      object["speakerIndex"] = r.speakerIndex;
      object["startFrame"] = r.startFrame;
      object["endFrame"] = r.endFrame;
      object["startTime"] = jv::writableDouble(r.startTime, "startTime");
      object["endTime"] = jv::writableDouble(r.endTime, "endTime");
      object["embedding256"] = jv::floatArray<Json>(r.embedding256, "embedding256");
      object["rho128"] = jv::doubleArray<Json>(r.rho128, "rho128");
      object["cluster"] = r.cluster;
      array.push_back(std::move(object));
    } catch (const std::invalid_argument& error) {
      throw std::invalid_argument(std::string(error.what()) + " (record " + std::to_string(i) + ")");
    }
  }
  return platform::sys::dumpJson(array);
}

std::vector<ExportPayload> decode(std::string_view text) {
  const Json json = platform::sys::parseOrderedJson(text);
  if (!json.is_array()) jv::failType(json, "array", "embeddings");
  std::vector<ExportPayload> records;
  records.reserve(json.size());
  for (const Json& object : json) {
    ExportPayload r;
    r.chunkIndex = jv::asInt64(jv::field(object, "chunkIndex"), "chunkIndex");
    r.speakerIndex = jv::asInt64(jv::field(object, "speakerIndex"), "speakerIndex");
    r.startFrame = jv::asInt64(jv::field(object, "startFrame"), "startFrame");
    r.endFrame = jv::asInt64(jv::field(object, "endFrame"), "endFrame");
    r.startTime = jv::asDouble(jv::field(object, "startTime"), "startTime");
    r.endTime = jv::asDouble(jv::field(object, "endTime"), "endTime");
    r.embedding256 = jv::asFloats(jv::field(object, "embedding256"), "embedding256");
    r.rho128 = jv::asDoubles(jv::field(object, "rho128"), "rho128");
    r.cluster = jv::asInt64(jv::field(object, "cluster"), "cluster");
    records.push_back(std::move(r));
  }
  return records;
}

void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& assignments,
                      const std::string& path, const AppLogger& logger) {
  const std::string bytes = encode(payloads(embeddings, assignments));
  platform::sys::writeFileAtomically(std::filesystem::path(path), bytes);
  logger.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                       const std::vector<std::int64_t>& assignments,
                                                       const AppLogger& logger) {
  if (timedEmbeddings.size() != assignments.size()) {
    logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timedEmbeddings.size()) +
                   ") != assignments.count (" + std::to_string(assignments.size()) +
                   "); chunkEmbeddings will be empty");
    return {};
  }
  std::vector<ChunkEmbedding> result;
  result.reserve(timedEmbeddings.size());
  for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
    const TimedEmbedding& e = timedEmbeddings[i];
    std::string speakerId(1, 'S');
    speakerId += std::to_string(assignments[i] + 1);
    result.push_back({std::move(speakerId), static_cast<int>(e.chunkIndex),
                      static_cast<int>(e.speakerIndex), e.startTime, e.endTime, e.embedding256, e.rho128});
  }
  return result;
}

}  // namespace kestrelvox::EmbeddingExport
