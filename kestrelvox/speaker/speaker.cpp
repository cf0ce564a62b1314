#include "kestrelvox/speaker/speaker.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

#include "kestrelvox/shared/base/json_values.h"
#include "kestrelvox/speaker/embedding_math.h"
#include "kestrelvox/speaker/vdsp_operations.h"

namespace kestrelvox {

RawEmbedding::RawEmbedding(Uuid segmentId, std::vector<float> embedding, SpeakerTime timestamp)
    : segmentId_(segmentId), embedding_(VDSPOperations::l2Normalize(embedding)), timestamp_(timestamp) {}

RawEmbedding::RawEmbedding(Stored, Uuid segmentId, std::vector<float> embedding, SpeakerTime timestamp)
    : segmentId_(segmentId), embedding_(std::move(embedding)), timestamp_(timestamp) {}

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name, std::vector<float> currentEmbedding,
                 float duration, std::optional<SpeakerTime> createdAt, std::optional<SpeakerTime> updatedAt,
                 bool isPermanent)
    : currentEmbedding(VDSPOperations::l2Normalize(currentEmbedding)), duration(duration), isPermanent(isPermanent) {
  const SpeakerTime now = std::chrono::system_clock::now();
  id_ = id ? std::move(*id) : Uuid::random().toString();
  this->name = name ? std::move(*name) : id_;
  this->createdAt = createdAt.value_or(now);
  this->updatedAt = updatedAt.value_or(now);
}

void Speaker::updateMainEmbedding(float duration, const std::vector<float>& embedding, const Uuid& segmentId,
                                  float alpha) {
  if (embedding_math::isNegligible(embedding)) return;
  std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
  addRawEmbedding(RawEmbedding(segmentId, normalized, std::chrono::system_clock::now()));
  if (currentEmbedding.size() == normalized.size()) {
    currentEmbedding = embedding_math::blend(currentEmbedding, normalized, alpha);
  }
  this->duration += duration;
  updatedAt = std::chrono::system_clock::now();
  updateCount += 1;
}

void Speaker::addRawEmbedding(const RawEmbedding& raw) {
  if (embedding_math::isNegligible(raw.embedding())) return;
  if (rawEmbeddings.size() >= kSpeakerHistoryLimit) embedding_math::dropOldest(rawEmbeddings);
  rawEmbeddings.push_back(raw);
  recalculateMainEmbedding();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const Uuid& segmentId) {
  for (auto it = rawEmbeddings.begin(); it != rawEmbeddings.end(); ++it) {
    if (it->segmentId() == segmentId) {
      RawEmbedding removed = *it;
      rawEmbeddings.erase(it);
      recalculateMainEmbedding();
      return removed;
    }
  }
  return std::nullopt;
}

void Speaker::recalculateMainEmbedding() {
  auto mean = embedding_math::normalizedMean(rawEmbeddings);
  if (!mean) return;
  currentEmbedding = std::move(*mean);
  updatedAt = std::chrono::system_clock::now();
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
  rawEmbeddings = embedding_math::joinHistories(rawEmbeddings, other.rawEmbeddings, kSpeakerHistoryLimit);
  duration += other.duration;
  if (keepName) name = *keepName;
  recalculateMainEmbedding();
  updatedAt = std::chrono::system_clock::now();
  updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

std::int64_t detail::snapshotIdFromHash(std::uint64_t hash) {
  const auto value = static_cast<std::int64_t>(hash);
  if (value == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
  return value < 0 ? -value : value;
}

namespace {

std::int64_t snapshotId(const std::string& id) {
  if (const auto number = parseInt64(id)) return *number;
  return detail::snapshotIdFromHash(std::hash<std::string>{}(id));
}

}  // namespace

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : id_(snapshotId(speaker.id())),
      name_(speaker.name),
      duration_(speaker.duration),
      mainEmbedding_(speaker.currentEmbedding),
      createdAt_(speaker.createdAt),
      updatedAt_(speaker.updatedAt) {}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 SpeakerTime createdAt, SpeakerTime updatedAt)
    : id_(id),
      name_(std::move(name)),
      duration_(duration),
      mainEmbedding_(std::move(mainEmbedding)),
      createdAt_(createdAt),
      updatedAt_(updatedAt) {}

std::string SendableSpeaker::label() const { return name_.empty() ? "Speaker #" + std::to_string(id_) : name_; }

}  // namespace kestrelvox

namespace {

using kestrelvox::RawEmbedding;
using kestrelvox::Speaker;
namespace jv = kestrelvox::json_values;

template <typename Json>
kestrelvox::SpeakerTime readDate(const Json& json, const char* key) {
  return kestrelvox::dateFromReferenceSeconds(jv::asDouble(jv::field(json, key), key));
}

template <typename Json>
Json writeRaw(const RawEmbedding& raw) {
  Json object = Json::object();
  object["segmentId"] = raw.segmentId().toString();
  object["embedding"] = jv::floatArray<Json>(raw.embedding(), "embedding");
  object["timestamp"] = kestrelvox::secondsSinceReferenceDate(raw.timestamp());
  return object;
}

template <typename Json>
Json writeSpeaker(const Speaker& speaker) {
  Json object = Json::object();
  object["id"] = speaker.id();
  object["name"] = speaker.name;
  object["currentEmbedding"] = jv::floatArray<Json>(speaker.currentEmbedding, "currentEmbedding");
  object["duration"] = jv::writableFloat(speaker.duration, "duration");
  object["createdAt"] = kestrelvox::secondsSinceReferenceDate(speaker.createdAt);
  object["updatedAt"] = kestrelvox::secondsSinceReferenceDate(speaker.updatedAt);
  object["updateCount"] = speaker.updateCount;
  Json history = Json::array();
  for (const RawEmbedding& raw : speaker.rawEmbeddings) history.push_back(writeRaw<Json>(raw));
  object["rawEmbeddings"] = std::move(history);
  object["isPermanent"] = speaker.isPermanent;
  return object;
}

template <typename Json>
kestrelvox::Uuid readUuid(const Json& json, const char* key) {
  const Json& value = jv::field(json, key);
  const auto parsed = kestrelvox::Uuid::parse(jv::asString(value, key));
  if (!parsed) jv::failType(value, "UUID text", key);
  return *parsed;
}

}  // namespace

template <typename Json>
RawEmbedding nlohmann::adl_serializer<RawEmbedding>::read(const Json& json) {
  return RawEmbedding(RawEmbedding::Stored{}, readUuid(json, "segmentId"),
                      jv::asFloats(jv::field(json, "embedding"), "embedding"), readDate(json, "timestamp"));
}

RawEmbedding nlohmann::adl_serializer<RawEmbedding>::from_json(const nlohmann::json& json) { return read(json); }
RawEmbedding nlohmann::adl_serializer<RawEmbedding>::from_json(const nlohmann::ordered_json& json) {
  return read(json);
}
void nlohmann::adl_serializer<RawEmbedding>::to_json(nlohmann::json& json, const RawEmbedding& raw) {
  json = writeRaw<nlohmann::json>(raw);
}
void nlohmann::adl_serializer<RawEmbedding>::to_json(nlohmann::ordered_json& json, const RawEmbedding& raw) {
  json = writeRaw<nlohmann::ordered_json>(raw);
}

template <typename Json>
Speaker nlohmann::adl_serializer<Speaker>::read(const Json& json) {
  Speaker speaker;
  speaker.id_ = jv::asString(jv::field(json, "id"), "id");
  speaker.name = jv::asString(jv::field(json, "name"), "name");
  speaker.currentEmbedding = jv::asFloats(jv::field(json, "currentEmbedding"), "currentEmbedding");
  speaker.duration = jv::asFloat(jv::field(json, "duration"), "duration");
  speaker.createdAt = readDate(json, "createdAt");
  speaker.updatedAt = readDate(json, "updatedAt");
  speaker.updateCount = jv::asInt64(jv::field(json, "updateCount"), "updateCount");
  const Json& history = jv::field(json, "rawEmbeddings");
  if (!history.is_array()) jv::failType(history, "array", "rawEmbeddings");
  speaker.rawEmbeddings.reserve(history.size());
  for (const Json& raw : history) speaker.rawEmbeddings.push_back(adl_serializer<RawEmbedding>::from_json(raw));
  speaker.isPermanent = jv::asBool(jv::field(json, "isPermanent"), "isPermanent");
  return speaker;
}

Speaker nlohmann::adl_serializer<Speaker>::from_json(const nlohmann::json& json) { return read(json); }
Speaker nlohmann::adl_serializer<Speaker>::from_json(const nlohmann::ordered_json& json) { return read(json); }
void nlohmann::adl_serializer<Speaker>::to_json(nlohmann::json& json, const Speaker& speaker) {
  json = writeSpeaker<nlohmann::json>(speaker);
}
void nlohmann::adl_serializer<Speaker>::to_json(nlohmann::ordered_json& json, const Speaker& speaker) {
  json = writeSpeaker<nlohmann::ordered_json>(speaker);
}
