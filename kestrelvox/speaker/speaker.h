#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"

// One known voice of the speaker database, its per-segment embedding
// history, and the snapshot handed to callers.
namespace kestrelvox {

using SpeakerTime = std::chrono::system_clock::time_point;

// The embedding of one audio segment. The constructor stores the embedding
// l2-normalized; decoding stores it as read.
class RawEmbedding {
 public:
  RawEmbedding(Uuid segmentId, std::vector<float> embedding, SpeakerTime timestamp);

  const Uuid& segmentId() const { return segmentId_; }
  const std::vector<float>& embedding() const { return embedding_; }
  SpeakerTime timestamp() const { return timestamp_; }

  // JSON: see the serializer at the end of this file.
  friend struct nlohmann::adl_serializer<RawEmbedding>;

 private:
  struct Stored {};
  RawEmbedding(Stored, Uuid segmentId, std::vector<float> embedding, SpeakerTime timestamp);

  Uuid segmentId_;
  std::vector<float> embedding_;
  SpeakerTime timestamp_;
};

class SendableSpeaker;

// The history holds at most this many raw embeddings when it is filled by
// addRawEmbedding or mergeWith.
inline constexpr std::size_t kSpeakerHistoryLimit = 50;

// A known speaker. Equal (and hashed) by `id` alone.
class Speaker {
 public:
  // An absent `id` becomes the text of a new UUID, an absent `name` the id;
  // absent times become one shared "now". The embedding is stored
  // l2-normalized; updateCount starts at 1 with an empty history.
  Speaker(std::optional<std::string> id, std::optional<std::string> name, std::vector<float> currentEmbedding,
          float duration = 0, std::optional<SpeakerTime> createdAt = std::nullopt,
          std::optional<SpeakerTime> updatedAt = std::nullopt, bool isPermanent = false);

  const std::string& id() const { return id_; }

  std::string name;
  std::vector<float> currentEmbedding;
  float duration = 0;  // seconds of speech attributed to the speaker
  SpeakerTime createdAt;
  SpeakerTime updatedAt;
  std::int64_t updateCount = 1;
  std::vector<RawEmbedding> rawEmbeddings;  // oldest first when filled by addRawEmbedding
  bool isPermanent = false;

  // Moving average: records `embedding` in the history (recalculating the
  // main embedding as the history's mean), blends that mean with the
  // normalized embedding (`alpha` is the weight the mean keeps), adds
  // `duration` and counts the update. An embedding whose sum of squares is at
  // most 0.01 (or NaN) changes nothing.
  void updateMainEmbedding(float duration, const std::vector<float>& embedding, const Uuid& segmentId, float alpha);
  // Appends `raw` and recalculates the main embedding; when the history
  // already holds kSpeakerHistoryLimit or more, the oldest entry (earliest
  // timestamp, the first of equals) goes first. A raw embedding whose sum of
  // squares is at most 0.01 (or NaN) is ignored.
  void addRawEmbedding(const RawEmbedding& raw);
  // Removes the first entry with `segmentId` and recalculates; nothing when
  // no entry has it.
  std::optional<RawEmbedding> removeRawEmbedding(const Uuid& segmentId);
  // The normalized mean of the history entries that have as many values as
  // the first entry; nothing changes for an empty history or an empty first
  // entry.
  void recalculateMainEmbedding();
  // Takes over `other`'s history (the newest kSpeakerHistoryLimit, newest
  // first, when the two together hold more), its duration and update count;
  // `keepName`, when given, becomes the name. Keeps id, createdAt and
  // isPermanent.
  void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);

  SendableSpeaker toSendable() const;

  friend bool operator==(const Speaker& a, const Speaker& b) { return a.id_ == b.id_; }

  // JSON: see the serializer at the end of this file.
  friend struct nlohmann::adl_serializer<Speaker>;

 private:
  Speaker() = default;

  std::string id_;
};

namespace detail {
// The snapshot id of a speaker id that is not a number: the magnitude of the
// text's 64-bit hash read as a signed value. The smallest 64-bit value has no
// magnitude of its own and maps to the largest.
std::int64_t snapshotIdFromHash(std::uint64_t hash);
}  // namespace detail

// An immutable snapshot of a speaker for callers. Equal when both `id` and
// `name` are equal; hashed by `id`.
class SendableSpeaker {
 public:
  // `id` is the speaker's id read as a number by parseInt64 (the ids the
  // database numbers: an optional sign and decimal digits), or, for other
  // texts, the magnitude of the text's hash (never negative).
  explicit SendableSpeaker(const Speaker& speaker);
  SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                  SpeakerTime createdAt, SpeakerTime updatedAt);

  std::int64_t id() const { return id_; }
  const std::string& name() const { return name_; }
  float duration() const { return duration_; }
  const std::vector<float>& mainEmbedding() const { return mainEmbedding_; }
  SpeakerTime createdAt() const { return createdAt_; }
  SpeakerTime updatedAt() const { return updatedAt_; }

  // `name`, or "Speaker #<id>" when the name is empty.
  std::string label() const;

  friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
    return a.id_ == b.id_ && a.name_ == b.name_;
  }

 private:
  std::int64_t id_;
  std::string name_;
  float duration_;
  std::vector<float> mainEmbedding_;
  SpeakerTime createdAt_;
  SpeakerTime updatedAt_;
};

// How known speakers are loaded into the speaker database.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

}  // namespace kestrelvox

// JSON forms, written with the keys in declaration order when the target is an
// nlohmann::ordered_json; dates as seconds since 2001-01-01, UUIDs as
// upper-case text. A Speaker object has the nine field names as keys, a
// RawEmbedding object "segmentId", "embedding" and "timestamp". Reading
// requires every key (a missing key or a value of another type throws
// nlohmann::json::exception; other keys are ignored), stores embeddings as
// read (not normalized) and applies no history limit. Writing a value that is
// not finite throws std::invalid_argument. Include <nlohmann/json.hpp> to use.
template <>
struct nlohmann::adl_serializer<kestrelvox::RawEmbedding> {
  static kestrelvox::RawEmbedding from_json(const nlohmann::json& json);
  static kestrelvox::RawEmbedding from_json(const nlohmann::ordered_json& json);
  static void to_json(nlohmann::json& json, const kestrelvox::RawEmbedding& raw);
  static void to_json(nlohmann::ordered_json& json, const kestrelvox::RawEmbedding& raw);

 private:
  template <typename Json>
  static kestrelvox::RawEmbedding read(const Json& json);
};

template <>
struct nlohmann::adl_serializer<kestrelvox::Speaker> {
  static kestrelvox::Speaker from_json(const nlohmann::json& json);
  static kestrelvox::Speaker from_json(const nlohmann::ordered_json& json);
  static void to_json(nlohmann::json& json, const kestrelvox::Speaker& speaker);
  static void to_json(nlohmann::ordered_json& json, const kestrelvox::Speaker& speaker);

 private:
  template <typename Json>
  static kestrelvox::Speaker read(const Json& json);
};

template <>
struct std::hash<kestrelvox::Speaker> {
  std::size_t operator()(const kestrelvox::Speaker& speaker) const noexcept {
    return std::hash<std::string>{}(speaker.id());
  }
};

template <>
struct std::hash<kestrelvox::SendableSpeaker> {
  std::size_t operator()(const kestrelvox::SendableSpeaker& speaker) const noexcept {
    return std::hash<std::int64_t>{}(speaker.id());
  }
};
