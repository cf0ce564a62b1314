#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/speaker/speaker.h"

// Stateless operations on speaker embeddings and histories. None changes a
// record in place: each takes values and returns new ones. Refusals are
// answered with +infinity, an absent value, a failure or false, together with
// a line from the "SpeakerUtilities" logger.
namespace kestrelvox {

// Thresholds of the assignment policy.
struct AssignmentConfig {
  float maxDistanceForAssignment = 0;  // a match further than this is not assigned
  float maxDistanceForUpdate = 0;      // a match must be at least this close to update the speaker
  float minSpeakerDuration = 0;        // seconds of speech to create or update a speaker
  float minSegmentDuration = 0;        // seconds a segment needs to be assigned or recorded

  static const AssignmentConfig& macOS();
  static const AssignmentConfig& iOS();
  // The preset of the platform the engine runs on: the desktop values.
  static const AssignmentConfig& current();

  bool operator==(const AssignmentConfig&) const = default;
};

struct AssignmentDecision {
  bool shouldAssign = false;
  bool shouldUpdate = false;
  float confidence = 0;  // 1 - distance
  std::string reason;
};

struct SpeakerCreationParams {
  // An absent name becomes "Speaker <id>". The embedding is stored as passed.
  SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                        SpeakerTime createdAt, SpeakerTime updatedAt);

  std::string id;
  std::string name;
  float duration;
  std::vector<float> embedding;
  SpeakerTime createdAt;
  SpeakerTime updatedAt;
};

// The outcome of a creation check: the parameters of the speaker to create,
// or the reason it may not be created.
struct SpeakerCreationResult {
  enum class Kind { success, failure };

  static SpeakerCreationResult success(SpeakerCreationParams params) {
    return SpeakerCreationResult{Kind::success, std::move(params), {}};
  }
  static SpeakerCreationResult failure(std::string reason) {
    return SpeakerCreationResult{Kind::failure, std::nullopt, std::move(reason)};
  }

  Kind kind;
  std::optional<SpeakerCreationParams> params;  // present for success
  std::string reason;                           // set for failure
};

struct SpeakerUpdateResult {
  std::optional<std::vector<float>> updatedMainEmbedding;
  std::vector<RawEmbedding> updatedRawEmbeddings;
  float updatedDuration = 0;
  bool shouldRecalculate = false;
};

namespace SpeakerUtilities {

// 1 - cosine similarity, in [0, 2]; +infinity (with a log line) when `a` is
// empty, the lengths differ or either vector has no magnitude. Vectors whose
// sums of squares are within 0.001 of 1 are taken as unit length.
float cosineDistance(std::span<const float> a, std::span<const float> b);
// The same with `a`'s sum of squares computed once by a caller that compares
// one vector with many.
float cosineDistance(std::span<const float> a, float squaresA, std::span<const float> b);

// Not empty, magnitude strictly above `minMagnitude`, every value finite.
bool validateEmbedding(std::span<const float> embedding, float minMagnitude);

AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);

struct ClosestSpeaker {
  std::optional<Speaker> speaker;  // absent when no candidate has a finite distance
  float distance;
};
// The candidate nearest to `embedding`; the earlier candidate wins a tie.
ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, const std::vector<Speaker>& candidates);

// Fails with "Duration <d> < minimum <m>" or "Invalid embedding: failed
// quality checks"; succeeds with the normalized embedding and "now" as both
// times.
SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config);
// A new speaker from a passed creation check ("Speaker <id>" when unnamed);
// nothing, with an error line, when the check fails.
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     std::span<const float> embedding, const AssignmentConfig& config);

// alpha * normalized current + (1 - alpha) * normalized new, normalized.
std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> newEmbedding,
                                                  float alpha);

struct HistoryAddition {
  std::vector<RawEmbedding> updated;
  bool shouldRecalculate;  // more than 2 entries
};
// Appends the normalized embedding; a history of `maxCapacity` or more first
// loses its oldest entry (earliest timestamp, the first of equals). Nothing
// for an invalid embedding. Throws std::invalid_argument when `maxCapacity`
// is below 1.
std::optional<HistoryAddition> addRawEmbedding(const std::vector<RawEmbedding>& to, const Uuid& segmentId,
                                               std::span<const float> embedding, SpeakerTime timestamp,
                                               int maxCapacity);

struct HistoryRemoval {
  std::vector<RawEmbedding> updated;
  std::optional<RawEmbedding> removed;
  bool shouldRecalculate;  // something was removed and entries remain
};
HistoryRemoval removeRawEmbedding(const std::vector<RawEmbedding>& from, const Uuid& segmentId);

// Records one segment (history capacity 50) and blends it into the main
// embedding; nothing when the segment is too short or its embedding invalid.
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(std::span<const float> currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            std::span<const float> segmentEmbedding,
                                                            const Uuid& segmentId, float alpha,
                                                            float minSegmentDuration);

struct MergedSpeakers {
  std::vector<RawEmbedding> mergedRaw;
  float mergedDuration;
  std::optional<std::vector<float>> newMainEmbedding;
};
// The joined histories (the newest `maxCapacity`, newest first, when they hold
// more), the summed duration and the average of the result. Throws
// std::invalid_argument when `maxCapacity` is negative.
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration, int maxCapacity);

// The normalized mean of the embeddings as long as the first (others are
// skipped); nothing for no embeddings or an empty first one.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

}  // namespace SpeakerUtilities
}  // namespace kestrelvox
