#include "kestrelvox/speaker/speaker_utilities.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/speaker/embedding_math.h"
#include "kestrelvox/speaker/vdsp_operations.h"
#include "platform/dsp/vector_ops.h"

namespace kestrelvox {

const AssignmentConfig& AssignmentConfig::macOS() {
  static const AssignmentConfig config{0.65f, 0.45f, 4.0f, 1.0f};
  return config;
}

const AssignmentConfig& AssignmentConfig::iOS() {
  static const AssignmentConfig config{0.55f, 0.45f, 4.0f, 1.0f};
  return config;
}

const AssignmentConfig& AssignmentConfig::current() { return macOS(); }

SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, SpeakerTime createdAt,
                                             SpeakerTime updatedAt)
    : id(std::move(id)),
      name(name ? std::move(*name) : "Speaker " + this->id),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

namespace SpeakerUtilities {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("SpeakerUtilities");
  return instance;
}

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kMinMagnitude = 0.1f;
constexpr int kSegmentHistoryCapacity = 50;

std::vector<RawEmbedding> appendDroppingOldest(const std::vector<RawEmbedding>& history, RawEmbedding entry,
                                               std::size_t capacity) {
  std::vector<RawEmbedding> updated = history;
  if (updated.size() >= capacity) embedding_math::dropOldest(updated);
  updated.push_back(std::move(entry));
  return updated;
}

}  // namespace

float cosineDistance(std::span<const float> a, std::span<const float> b) {
  return cosineDistance(a, platform::dsp::sumOfSquares(a.data(), a.size()), b);
}

float cosineDistance(std::span<const float> a, float squaresA, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) {
    logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) + ", b.count=" + std::to_string(b.size()));
    return kInfinity;
  }
  const float product = platform::dsp::dot(a.data(), b.data(), a.size());
  const float squaresB = platform::dsp::sumOfSquares(b.data(), b.size());
  if (!(squaresA > 0) || !(squaresB > 0)) {
    logger().warning("Zero magnitude embedding detected");
    return kInfinity;
  }
  // Stored embeddings are unit length; skip the square roots for them.
  const bool unitLength = std::fabs(squaresA - 1.0f) <= 0.001f && std::fabs(squaresB - 1.0f) <= 0.001f;
  const float similarity = unitLength ? product : product / (std::sqrt(squaresA) * std::sqrt(squaresB));
  if (similarity <= -1.0f) return 2.0f;
  return 1.0f - std::min(similarity, 1.0f);
}

bool validateEmbedding(std::span<const float> embedding, float minMagnitude) {
  if (embedding.empty()) {
    logger().error("Empty embedding");
    return false;
  }
  const float magnitude = std::sqrt(platform::dsp::sumOfSquares(embedding.data(), embedding.size()));
  if (!(magnitude > minMagnitude)) {
    logger().warning("Low magnitude embedding: " + formatFloat(magnitude));
    return false;
  }
  for (const float value : embedding) {
    if (!std::isfinite(value)) {
      logger().error("Embedding contains NaN or Inf");
      return false;
    }
  }
  return true;
}

AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
  const float confidence = 1.0f - distance;
  if (distance < 0.2f) {
    return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
  }
  if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
    return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
            "Sufficient confidence and duration"};
  }
  if (distance >= config.maxDistanceForAssignment) return {false, false, confidence, "Distance too far"};
  return {false, false, confidence, "Duration too short"};
}

ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, const std::vector<Speaker>& candidates) {
  const Speaker* best = nullptr;
  float bestDistance = kInfinity;
  for (const Speaker& candidate : candidates) {
    const float distance = cosineDistance(embedding, candidate.currentEmbedding);
    if (distance < bestDistance) {
      best = &candidate;
      bestDistance = distance;
    }
  }
  if (best == nullptr) return {std::nullopt, kInfinity};
  return {*best, bestDistance};
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config) {
  if (!(config.minSpeakerDuration <= duration)) {
    return SpeakerCreationResult::failure("Duration " + formatFloat(duration) + " < minimum " +
                                          formatFloat(config.minSpeakerDuration));
  }
  if (!validateEmbedding(embedding, kMinMagnitude)) {
    return SpeakerCreationResult::failure("Invalid embedding: failed quality checks");
  }
  const SpeakerTime now = std::chrono::system_clock::now();
  return SpeakerCreationResult::success(
      SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now));
}

std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     std::span<const float> embedding, const AssignmentConfig& config) {
  SpeakerCreationResult result = validateSpeakerCreation(id, name, duration, embedding, config);
  if (result.kind == SpeakerCreationResult::Kind::failure) {
    logger().error("Failed to create speaker: " + result.reason);
    return std::nullopt;
  }
  SpeakerCreationParams& params = *result.params;
  Speaker speaker(params.id, params.name, {}, params.duration, params.createdAt, params.updatedAt, false);
  // Already normalized by the check; normalizing again could move the last bits.
  speaker.currentEmbedding = std::move(params.embedding);
  return speaker;
}

std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> newEmbedding,
                                                  float alpha) {
  if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, kMinMagnitude)) {
    logger().error("Invalid embeddings for update");
    return std::nullopt;
  }
  const std::vector<float> kept = VDSPOperations::l2Normalize(current);
  const std::vector<float> added = VDSPOperations::l2Normalize(newEmbedding);
  return embedding_math::blend(kept, added, alpha);
}

std::optional<HistoryAddition> addRawEmbedding(const std::vector<RawEmbedding>& to, const Uuid& segmentId,
                                               std::span<const float> embedding, SpeakerTime timestamp,
                                               int maxCapacity) {
  if (maxCapacity < 1) throw std::invalid_argument("addRawEmbedding: maxCapacity must be at least 1");
  if (!validateEmbedding(embedding, kMinMagnitude)) {
    logger().warning("Invalid embedding for segment " + segmentId.toString());
    return std::nullopt;
  }
  RawEmbedding entry(segmentId, std::vector<float>(embedding.begin(), embedding.end()), timestamp);
  std::vector<RawEmbedding> updated =
      appendDroppingOldest(to, std::move(entry), static_cast<std::size_t>(maxCapacity));
  const bool shouldRecalculate = updated.size() > 2;
  return HistoryAddition{std::move(updated), shouldRecalculate};
}

HistoryRemoval removeRawEmbedding(const std::vector<RawEmbedding>& from, const Uuid& segmentId) {
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (from[i].segmentId() == segmentId) {
      std::vector<RawEmbedding> updated = from;
      RawEmbedding removed = updated[i];
      updated.erase(updated.begin() + static_cast<std::ptrdiff_t>(i));
      const bool shouldRecalculate = !updated.empty();
      return HistoryRemoval{std::move(updated), std::move(removed), shouldRecalculate};
    }
  }
  return HistoryRemoval{from, std::nullopt, false};
}

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(std::span<const float> currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            std::span<const float> segmentEmbedding,
                                                            const Uuid& segmentId, float alpha,
                                                            float minSegmentDuration) {
  if (segmentDuration < minSegmentDuration) return std::nullopt;
  if (!validateEmbedding(segmentEmbedding, kMinMagnitude)) return std::nullopt;
  std::vector<float> normalized = VDSPOperations::l2Normalize(segmentEmbedding);
  const SpeakerTime now = std::chrono::system_clock::now();
  if (!validateEmbedding(normalized, kMinMagnitude)) {
    logger().warning("Invalid embedding for segment " + segmentId.toString());
    return std::nullopt;
  }
  SpeakerUpdateResult result;
  result.updatedMainEmbedding = updateEmbedding(currentMainEmbedding, normalized, alpha);
  result.updatedRawEmbeddings =
      appendDroppingOldest(currentRawEmbeddings, RawEmbedding(segmentId, std::move(normalized), now),
                           kSegmentHistoryCapacity);
  result.updatedDuration = currentDuration + segmentDuration;
  result.shouldRecalculate = result.updatedRawEmbeddings.size() > 2;
  return result;
}

MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration, int maxCapacity) {
  if (maxCapacity < 0) throw std::invalid_argument("mergeSpeakers: maxCapacity must not be negative");
  MergedSpeakers merged;
  merged.mergedRaw = embedding_math::joinHistories(speaker1Raw, speaker2Raw, static_cast<std::size_t>(maxCapacity));
  merged.mergedDuration = speaker1Duration + speaker2Duration;
  merged.newMainEmbedding = embedding_math::normalizedMean(merged.mergedRaw);
  return merged;
}

std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
  return embedding_math::normalizedMean(embeddings, [](const std::vector<float>& e) -> const std::vector<float>& {
    return e;
  });
}

}  // namespace SpeakerUtilities
}  // namespace kestrelvox
