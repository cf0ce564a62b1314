#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/speaker/speaker.h"

// The in-memory database of known speakers that diarization consults for
// every speaker embedding: assignment to the nearest voice or creation of a
// new numbered one, enrolment of known speakers, permanence, merging, pruning,
// segment reassignment and statistics.
//
// A plain value without a lock: copies are independent, and the holder
// serializes calls. Nothing throws; refusals are logged (category
// "SpeakerManager") and answered with an absent result, false or no change.
namespace kestrelvox {

class SpeakerManager {
 public:
  static constexpr std::size_t embeddingSize = 256;

  struct Match {
    std::optional<std::string> id;
    float distance;
  };
  struct MatchingSpeaker {
    std::string id;
    float distance;
    bool operator==(const MatchingSpeaker&) const = default;
  };
  struct MergeablePair {
    std::string speakerToMerge;
    std::string destination;
    bool operator==(const MergeablePair&) const = default;
  };
  struct GlobalSpeakerStats {
    std::int64_t totalSpeakers = 0;
    float totalDuration = 0;
    float averageConfidence = 0;  // at most 1
    std::int64_t speakersWithHistory = 0;
  };

  SpeakerManager(float speakerThreshold = 0.65f, float embeddingThreshold = 0.45f, float minSpeechDuration = 1.0f,
                 float minEmbeddingUpdateDuration = 2.0f);

  // Read and written freely; a new value applies from the next call on.
  float speakerThreshold;
  float embeddingThreshold;
  float minSpeechDuration;
  float minEmbeddingUpdateDuration;  // held for the holder; no operation reads it

  const AppLogger& logger() const { return logger_; }
  // The records keyed by id; changed only through the operations below.
  const std::map<std::string, Speaker>& speakerDatabase() const { return speakerDatabase_; }
  // The number the next created speaker starts looking from, and the highest
  // number handed out or taken in.
  std::int64_t nextSpeakerId() const { return nextSpeakerId_; }
  std::int64_t highestSpeakerId() const { return highestSpeakerId_; }

  // --- Assignment ---

  // Assigns a 256-value embedding to the closest speaker strictly below the
  // threshold (refining it), or founds a new speaker "Speaker <n>" when the
  // speech lasts at least minSpeechDuration. The new speaker takes the lowest
  // number at or above nextSpeakerId whose text is not a stored id. Returns a
  // copy of the assigned or created record; absent when refused. `confidence`
  // and `newName` play no part.
  std::optional<Speaker> assignSpeaker(std::span<const float> embedding, float speechDuration, float confidence = 1.0f,
                                       std::optional<float> speakerThreshold = std::nullopt,
                                       const std::optional<std::string>& newName = std::nullopt);
  // The closest speaker at or below the threshold; (absent, +inf) otherwise.
  Match findSpeaker(std::span<const float> with, std::optional<float> speakerThreshold = std::nullopt) const;
  // Every speaker at or below the threshold, nearest first (ties in id order).
  std::vector<MatchingSpeaker> findMatchingSpeakers(std::span<const float> with,
                                                    std::optional<float> speakerThreshold = std::nullopt) const;
  // Empties the database, or keeps the permanent records and renumbers from
  // the highest numeric id among them.
  void reset(bool keepIfPermanent = false);

  // --- Known speakers and management ---

  void initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                               SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
                               bool preserveIfPermanent = true);
  void upsertSpeaker(const Speaker& speaker);
  void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                     std::span<const float> currentEmbedding, float duration,
                     const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                     std::optional<SpeakerTime> createdAt, std::optional<SpeakerTime> updatedAt, bool isPermanent);

  void makeSpeakerPermanent(const std::string& id);
  void revokePermanence(const std::string& from);
  void resetPermanentFlags();

  void mergeSpeaker(const std::string& source, const std::string& into,
                    const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
  std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                bool excludeIfBothPermanent = true) const;

  void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
  void removeSpeakersInactive(SpeakerTime since, bool keepIfPermanent = true);
  // Inactive for longer than `forSeconds` up to now.
  void removeSpeakersInactive(double forSeconds, bool keepIfPermanent = true);
  void removeSpeakers(const std::function<bool(const Speaker&)>& where, bool keepIfPermanent);
  void removeSpeakers(const std::function<bool(const Speaker&)>& where) { removeSpeakers(where, true); }

  bool hasSpeaker(const std::string& id) const { return speakerDatabase_.contains(id); }
  std::size_t speakerCount() const { return speakerDatabase_.size(); }
  std::vector<std::string> speakerIds() const;
  std::vector<std::string> permanentSpeakerIds() const;
  std::map<std::string, Speaker> getAllSpeakers() const { return speakerDatabase_; }
  std::vector<Speaker> getSpeakerList() const;
  std::optional<Speaker> getSpeaker(const std::string& id) const;
  std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& where) const;

  // --- Segment reassignment and statistics ---

  // Moves the first history entry of `segmentId` from one speaker's history
  // to the end of the other's; nothing else changes. With one id for both,
  // the entry moves to the end of that history.
  bool reassignSegment(const Uuid& segmentId, const std::string& from, const std::string& to);
  // The stored ids, in byte order.
  std::vector<std::string> getCurrentSpeakerNames() const;
  GlobalSpeakerStats getGlobalSpeakerStats() const;

 private:
  struct Closest {
    std::optional<std::string> speakerId;
    float distance;
  };
  Closest findClosestSpeaker(std::span<const float> to) const;
  void updateExistingSpeaker(const std::string& speakerId, std::span<const float> embedding, float duration,
                             float distance);
  std::optional<Speaker> createSpeaker(std::vector<float> embedding, float speechDuration, float closestDistance);
  // Raises the counters to cover a numeric id; others leave them.
  void takeInId(const std::string& id);

  AppLogger logger_{"SpeakerManager"};
  std::map<std::string, Speaker> speakerDatabase_;
  std::int64_t nextSpeakerId_ = 1;
  std::int64_t highestSpeakerId_ = 0;
};

namespace detail {
// The statistics log line, numbers written the same under every locale.
std::string globalStatsLine(const SpeakerManager::GlobalSpeakerStats& stats, float rawConfidence);
}  // namespace detail

}  // namespace kestrelvox
