#include "kestrelvox/speaker/speaker_manager.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "kestrelvox/speaker/speaker_utilities.h"
#include "kestrelvox/speaker/vdsp_operations.h"
#include "platform/dsp/vector_ops.h"
#include "platform/sys/durations.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

namespace {

constexpr std::int64_t kLargestId = std::numeric_limits<std::int64_t>::max();

// n + 1, held at the largest value instead of overflowing.
std::int64_t after(std::int64_t n) { return n == kLargestId ? kLargestId : n + 1; }

SpeakerTime now() { return std::chrono::system_clock::now(); }

float thresholdOr(std::optional<float> given, float own) { return given ? *given : own; }

// A record whose embeddings are all finite; one NaN would end up in every
// export of the database, which then fails.
bool finiteRecord(std::span<const float> current, const std::vector<RawEmbedding>& raw) {
  return VDSPOperations::allFinite(current) && std::all_of(raw.begin(), raw.end(), [](const RawEmbedding& entry) {
           return VDSPOperations::allFinite(entry.embedding());
         });
}

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration) {}

// --- Assignment ---

SpeakerManager::Closest SpeakerManager::findClosestSpeaker(std::span<const float> to) const {
  Closest closest{std::nullopt, std::numeric_limits<float>::infinity()};
  const float squares = platform::dsp::sumOfSquares(to.data(), to.size());
  for (const auto& [key, speaker] : speakerDatabase_) {
    const float distance = SpeakerUtilities::cosineDistance(to, squares, speaker.currentEmbedding);
    // Strictly smaller: ties keep the first, NaN and +inf never win.
    if (distance < closest.distance) closest = {key, distance};
  }
  return closest;
}

std::optional<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> speakerThreshold,
                                                     const std::optional<std::string>& /*newName*/) {
  if (embedding.size() != embeddingSize) {
    logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
    return std::nullopt;
  }
  if (!VDSPOperations::allFinite(embedding)) {
    logger_.error("Invalid embedding: values are not all finite");
    return std::nullopt;
  }
  std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
  const float threshold = thresholdOr(speakerThreshold, this->speakerThreshold);
  const Closest closest = findClosestSpeaker(normalized);
  if (closest.speakerId && closest.distance < threshold) {
    updateExistingSpeaker(*closest.speakerId, normalized, speechDuration, closest.distance);
    return getSpeaker(*closest.speakerId);
  }
  if (speechDuration >= minSpeechDuration) return createSpeaker(std::move(normalized), speechDuration, closest.distance);
  logger_.debug("Audio segment too short (" + formatFloat(speechDuration) + "s) to create new speaker");
  return std::nullopt;
}

void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, std::span<const float> embedding,
                                           float duration, float distance) {
  const auto found = speakerDatabase_.find(speakerId);
  if (found == speakerDatabase_.end()) {
    logger_.error("Speaker " + speakerId + " not found in database");
    return;
  }
  Speaker& speaker = found->second;
  if (distance < embeddingThreshold) {
    // A negligible embedding leaves the record untouched, duration included.
    speaker.updateMainEmbedding(duration, std::vector<float>(embedding.begin(), embedding.end()), Uuid::random(),
                                0.9f);
    return;
  }
  speaker.duration += duration;
  speaker.updatedAt = now();
}

std::optional<Speaker> SpeakerManager::createSpeaker(std::vector<float> embedding, float speechDuration,
                                                     float closestDistance) {
  // The counter can name a stored id after known speakers were taken in or a
  // reset kept records: never overwrite one, take the next free number.
  std::int64_t number = nextSpeakerId_;
  while (speakerDatabase_.contains(std::to_string(number))) {
    if (number == kLargestId) {
      logger_.error("No speaker id left to create a new speaker");
      return std::nullopt;
    }
    ++number;
  }
  const std::string id = std::to_string(number);
  nextSpeakerId_ = after(number);
  highestSpeakerId_ = std::max(highestSpeakerId_, number);

  const SpeakerTime created = now();
  Speaker speaker(id, "Speaker " + id, {}, speechDuration, created, created, false);
  speaker.currentEmbedding = embedding;
  speaker.addRawEmbedding(RawEmbedding(Uuid::random(), std::move(embedding), now()));
  auto [stored, inserted] = speakerDatabase_.insert_or_assign(id, std::move(speaker));
  logger_.info("Created new speaker " + id + " (distance to closest: " + formatFloat(closestDistance) + ")");
  return stored->second;
}

SpeakerManager::Match SpeakerManager::findSpeaker(std::span<const float> with,
                                                  std::optional<float> speakerThreshold) const {
  if (!VDSPOperations::allFinite(with)) {
    logger_.error("Invalid embedding: values are not all finite");
    return {std::nullopt, std::numeric_limits<float>::infinity()};
  }
  const float threshold = thresholdOr(speakerThreshold, this->speakerThreshold);
  const Closest closest = findClosestSpeaker(with);
  if (closest.speakerId && closest.distance <= threshold) return {closest.speakerId, closest.distance};
  return {std::nullopt, std::numeric_limits<float>::infinity()};
}

std::vector<SpeakerManager::MatchingSpeaker> SpeakerManager::findMatchingSpeakers(
    std::span<const float> with, std::optional<float> speakerThreshold) const {
  if (!VDSPOperations::allFinite(with)) {
    logger_.error("Invalid embedding: values are not all finite");
    return {};
  }
  const float threshold = thresholdOr(speakerThreshold, this->speakerThreshold);
  std::vector<MatchingSpeaker> matches;
  const float squares = platform::dsp::sumOfSquares(with.data(), with.size());
  for (const auto& [key, speaker] : speakerDatabase_) {
    const float distance = SpeakerUtilities::cosineDistance(with, squares, speaker.currentEmbedding);
    if (distance <= threshold) matches.push_back({key, distance});
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const MatchingSpeaker& a, const MatchingSpeaker& b) { return a.distance < b.distance; });
  return matches;
}

void SpeakerManager::reset(bool keepIfPermanent) {
  if (keepIfPermanent) {
    std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second.isPermanent; });
  } else {
    speakerDatabase_.clear();
  }
  highestSpeakerId_ = 0;
  for (const auto& [key, speaker] : speakerDatabase_) {
    if (const auto number = parseInt64(key)) highestSpeakerId_ = std::max(highestSpeakerId_, *number);
  }
  nextSpeakerId_ = after(highestSpeakerId_);
  logger_.info("Speaker database reset");
}

// --- Known speakers and management ---

void SpeakerManager::takeInId(const std::string& id) {
  if (const auto number = parseInt64(id)) {
    highestSpeakerId_ = std::max(highestSpeakerId_, *number);
    nextSpeakerId_ = std::max(nextSpeakerId_, after(*number));
  }
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
  if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
  std::int64_t highest = 0;
  for (const Speaker& given : speakers) {
    const std::string& id = given.id();
    if (given.currentEmbedding.size() != embeddingSize) {
      logger_.warning("Skipping speaker " + id +
                      " - invalid embedding size: " + std::to_string(given.currentEmbedding.size()));
      continue;
    }
    if (!finiteRecord(given.currentEmbedding, given.rawEmbeddings)) {
      logger_.warning("Skipping speaker " + id + " - embedding values are not all finite");
      continue;
    }
    const auto stored = speakerDatabase_.find(id);
    if (stored == speakerDatabase_.end()) {
      speakerDatabase_.emplace(id, given);
    } else {
      const bool protectedRecord = stored->second.isPermanent && preserveIfPermanent;
      switch (mode) {
        case SpeakerInitializationMode::skip:
          logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
          continue;
        case SpeakerInitializationMode::reset:
        case SpeakerInitializationMode::overwrite:
          if (protectedRecord) {
            logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
          stored->second = given;
          break;
        case SpeakerInitializationMode::merge:
          if (protectedRecord) {
            logger_.warning("Failed to merge Speaker " + id + " into Speaker " + stored->second.id() +
                            " because the existing speaker is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
          stored->second.mergeWith(given, given.name);
          break;
      }
    }
    if (const auto number = parseInt64(id)) highest = std::max(highest, *number);
    logger_.info("Initialized known speaker: " + id + " with " + std::to_string(given.rawEmbeddings.size()) +
                 " raw embeddings");
  }
  highestSpeakerId_ = highest;
  nextSpeakerId_ = after(highest);
  logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
               " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
  upsertSpeaker(speaker.id(), speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   std::span<const float> currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                                   std::optional<SpeakerTime> createdAt, std::optional<SpeakerTime> updatedAt,
                                   bool isPermanent) {
  if (!finiteRecord(currentEmbedding, rawEmbeddings)) {
    logger_.warning("Failed to upsert speaker " + id + " (embedding values are not all finite)");
    return;
  }
  const SpeakerTime time = now();
  const auto stored = speakerDatabase_.find(id);
  if (stored == speakerDatabase_.end()) {
    Speaker speaker(id, name ? *name : id, std::vector<float>(currentEmbedding.begin(), currentEmbedding.end()),
                    duration, createdAt.value_or(time), updatedAt.value_or(time), isPermanent);
    speaker.updateCount = updateCount;
    speaker.rawEmbeddings = rawEmbeddings;
    speakerDatabase_.emplace(id, std::move(speaker));
    takeInId(id);
    logger_.info("Inserted new speaker: " + id);
    return;
  }
  Speaker& speaker = stored->second;
  speaker.currentEmbedding.assign(currentEmbedding.begin(), currentEmbedding.end());
  speaker.duration = duration;
  speaker.rawEmbeddings = rawEmbeddings;
  speaker.updateCount = updateCount;
  speaker.updatedAt = updatedAt.value_or(time);
  if (name) speaker.name = *name;
  if (isPermanent) speaker.isPermanent = true;
  logger_.info("Updated existing speaker: " + id);
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
  const auto stored = speakerDatabase_.find(id);
  if (stored == speakerDatabase_.end()) {
    logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
    return;
  }
  logger_.info("Marking speaker " + id + " as permanent.");
  stored->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& from) {
  const auto stored = speakerDatabase_.find(from);
  if (stored == speakerDatabase_.end()) {
    logger_.warning("Failed to revoke permanence from speaker " + from + " (speaker not found).");
    return;
  }
  logger_.info("Revoking permanence from speaker " + from + ".");
  stored->second.isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
  for (auto& [key, speaker] : speakerDatabase_) speaker.isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& into,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
  if (source == into) return;
  const auto from = speakerDatabase_.find(source);
  const auto destination = speakerDatabase_.find(into);
  if (from == speakerDatabase_.end() || destination == speakerDatabase_.end()) return;
  if (stopIfPermanent && from->second.isPermanent) return;
  destination->second.mergeWith(from->second, mergedName);
  speakerDatabase_.erase(from);
}

std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> speakerThreshold,
                                                                              bool excludeIfBothPermanent) const {
  const float threshold = thresholdOr(speakerThreshold, this->speakerThreshold);
  std::vector<const Speaker*> records;
  records.reserve(speakerDatabase_.size());
  for (const auto& [key, speaker] : speakerDatabase_) records.push_back(&speaker);
  std::vector<MergeablePair> pairs;
  for (std::size_t i = 0; i < records.size(); ++i) {
    for (std::size_t j = i + 1; j < records.size(); ++j) {
      const Speaker& first = *records[i];
      const Speaker& second = *records[j];
      if (excludeIfBothPermanent && first.isPermanent && second.isPermanent) {
        logger_.info("findMergeablePairs: Skipping " + first.id() + " and " + second.id() + " as both are permanent");
        continue;
      }
      const float distance = SpeakerUtilities::cosineDistance(first.currentEmbedding, second.currentEmbedding);
      if (!(distance < threshold)) continue;
      if (second.isPermanent) {
        pairs.push_back({first.id(), second.id()});
      } else {
        pairs.push_back({second.id(), first.id()});
      }
    }
  }
  return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
  const auto stored = speakerDatabase_.find(id);
  if (stored != speakerDatabase_.end() && keepIfPermanent && stored->second.isPermanent) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
    return;
  }
  if (stored == speakerDatabase_.end()) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
    return;
  }
  logger_.info("Removing speaker: " + id);
  speakerDatabase_.erase(stored);
}

void SpeakerManager::removeSpeakersInactive(SpeakerTime since, bool keepIfPermanent) {
  std::erase_if(speakerDatabase_, [&](const auto& entry) {
    const Speaker& speaker = entry.second;
    if (!(speaker.updatedAt < since) || (keepIfPermanent && speaker.isPermanent)) return false;
    logger_.info("Removing speaker " + entry.first + " due to inactivity");
    return true;
  });
}

void SpeakerManager::removeSpeakersInactive(double forSeconds, bool keepIfPermanent) {
  const SpeakerTime time = now();
  // No limit (infinite, NaN or beyond the clock) keeps every record.
  const auto interval = platform::sys::durationFromSeconds(forSeconds);
  if (!interval) return;
  removeSpeakersInactive(time - std::chrono::duration_cast<SpeakerTime::duration>(*interval), keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& where, bool keepIfPermanent) {
  std::erase_if(speakerDatabase_, [&](const auto& entry) {
    const Speaker copy = entry.second;
    if (!where(copy) || (keepIfPermanent && copy.isPermanent)) return false;
    logger_.info("Removing speaker " + entry.first + " based on predicate");
    return true;
  });
}

std::vector<std::string> SpeakerManager::speakerIds() const {
  std::vector<std::string> ids;
  ids.reserve(speakerDatabase_.size());
  for (const auto& [key, speaker] : speakerDatabase_) ids.push_back(key);
  return ids;  // the map keeps byte order
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
  return findSpeakers([](const Speaker& speaker) { return speaker.isPermanent; });
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
  std::vector<Speaker> list;
  list.reserve(speakerDatabase_.size());
  for (const auto& [key, speaker] : speakerDatabase_) list.push_back(speaker);
  return list;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
  const auto stored = speakerDatabase_.find(id);
  if (stored == speakerDatabase_.end()) return std::nullopt;
  return stored->second;
}

std::vector<std::string> SpeakerManager::findSpeakers(const std::function<bool(const Speaker&)>& where) const {
  std::vector<std::string> ids;
  for (const auto& [key, speaker] : speakerDatabase_) {
    const Speaker copy = speaker;
    if (where(copy)) ids.push_back(key);
  }
  return ids;
}

// --- Segment reassignment and statistics ---

bool SpeakerManager::reassignSegment(const Uuid& segmentId, const std::string& from, const std::string& to) {
  const auto source = speakerDatabase_.find(from);
  const auto target = speakerDatabase_.find(to);
  if (source == speakerDatabase_.end() || target == speakerDatabase_.end()) {
    logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
    return false;
  }
  std::vector<RawEmbedding>& history = source->second.rawEmbeddings;
  const auto entry = std::find_if(history.begin(), history.end(),
                                  [&](const RawEmbedding& raw) { return raw.segmentId() == segmentId; });
  if (entry == history.end()) {
    logger_.warning("Segment " + segmentId.toString() + " not found in speaker " + from);
    return false;
  }
  // Only the histories change: no recalculation, no cap on the target.
  if (source == target) {
    std::rotate(entry, entry + 1, history.end());
  } else {
    RawEmbedding moved = *entry;
    history.erase(entry);
    target->second.rawEmbeddings.push_back(std::move(moved));
  }
  logger_.info("Reassigned segment " + segmentId.toString() + " from " + from + " to " + to);
  return true;
}

std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const { return speakerIds(); }

SpeakerManager::GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
  GlobalSpeakerStats stats;
  if (speakerDatabase_.empty()) return stats;
  double updateTotal = 0;  // a double: stored counts can be anything and must not overflow a sum
  for (const auto& [key, speaker] : speakerDatabase_) {
    ++stats.totalSpeakers;
    stats.totalDuration += speaker.duration;
    updateTotal += static_cast<double>(speaker.updateCount);
    if (!speaker.rawEmbeddings.empty()) ++stats.speakersWithHistory;
  }
  const float rawConfidence = static_cast<float>(updateTotal) / static_cast<float>(stats.totalSpeakers) / 10.0f;
  logger_.info(detail::globalStatsLine(stats, rawConfidence));
  stats.averageConfidence = std::min(rawConfidence, 1.0f);
  return stats;
}

std::string detail::globalStatsLine(const SpeakerManager::GlobalSpeakerStats& stats, float rawConfidence) {
  return "Global stats - Speakers: " + std::to_string(stats.totalSpeakers) +
         ", Duration: " + platform::sys::formatFixed(stats.totalDuration, 1) +
         "s, Avg confidence: " + platform::sys::formatFixed(rawConfidence, 2) +
         ", With history: " + std::to_string(stats.speakersWithHistory);
}

}  // namespace kestrelvox
