#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrelvox/diarizer/diarizer_timeline/diarizer_segment.h"
#include "kestrelvox/diarizer/diarizer_timeline/diarizer_speaker.h"
#include "kestrelvox/diarizer/diarizer_timeline/diarizer_timeline_config.h"

namespace kestrelvox {

// The shared back end of the end-to-end diarizers: blocks of per-frame,
// per-slot speech probabilities become speaker turns (onset/offset
// hysteresis, padding, minimum speech length, gap merging) kept on one
// DiarizerSpeaker per slot.
//
// Every block has finalized frames, which are never delivered again, and
// tentative frames, which the next block replaces entirely; tentative turns
// are recomputed from scratch for every block.
//
// Held in a std::shared_ptr by its diarizer and its callers. Every public
// operation except config() and speakerCapacity() holds the timeline's
// non-recursive mutex for its whole run. The operations whose names start
// with an underscore require the caller to hold it (see lock()). While
// holding it the timeline takes single speakers' mutexes, one at a time.
class DiarizerTimeline {
 public:
  // The segment builder's state of one slot after the last finalized frame.
  struct SegmentScratch {
    static constexpr std::int64_t noFrame = std::numeric_limits<std::int64_t>::min();

    bool speaking = false;
    // A closed turn [startFrame, endFrame) is pending, not yet emitted.
    bool hasSegment = false;
    std::int64_t startFrame = noFrame;
    std::int64_t endFrame = noFrame;
    float activitySum = 0;
    std::int64_t activeFrameCount = 0;
    // The current run alone.
    std::int64_t unmergedStartFrame = noFrame;
    float unmergedActivitySum = 0;
    std::int64_t unmergedActiveFrameCount = 0;

    bool operator==(const SegmentScratch&) const = default;
  };

  struct Snapshot {
    std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers;
    std::vector<float> finalizedPredictions;
    std::vector<float> tentativePredictions;
    std::int64_t numFinalizedFrames = 0;
    std::vector<SegmentScratch> scratches;
  };
  struct ConfiguredSnapshot {
    DiarizerTimelineConfig config;
    Snapshot snapshot;
  };

  // Offered to callers that describe which speakers a reset keeps; the
  // timeline's own resets take a flag or a predicate.
  enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

  using SpeakerMap = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;

  // Throws std::invalid_argument (naming the value) for fewer than one slot
  // or a negative maxStoredFrames.
  explicit DiarizerTimeline(DiarizerTimelineConfig config);
  // A timeline rebuilt from a complete probability matrix (speakers none);
  // the rebuild's error is the constructor's.
  DiarizerTimeline(std::span<const float> finalizedPredictions, std::span<const float> tentativePredictions,
                   DiarizerTimelineConfig config, bool isComplete);
  DiarizerTimeline(std::span<const float> allPredictions, DiarizerTimelineConfig config, bool isComplete);
  // The snapshot's predictions, cursor and scratches under `config`; with
  // storeSegments one new speaker (new identity) per snapshot entry.
  DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
  explicit DiarizerTimeline(const ConfiguredSnapshot& snapshot);
  DiarizerTimeline(const DiarizerTimeline&) = delete;
  DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

  // Holds the timeline's mutex for the underscore operations.
  [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }

  const DiarizerTimelineConfig& config() const { return config_; }
  std::int64_t speakerCapacity() const { return config_.numSpeakers; }

  std::vector<float> finalizedPredictions() const;
  std::vector<float> tentativePredictions() const;
  std::int64_t numFinalizedFrames() const;
  std::int64_t numTentativeFrames() const;
  std::int64_t numFrames() const;
  // A copy of the slot map; the speakers themselves are shared.
  SpeakerMap speakers() const;
  bool hasSegments() const;
  float finalizedDuration() const;
  float tentativeDuration() const;
  float duration() const;

  // Adds a block whose finalized frames continue at numFinalizedFrames().
  // Throws DiarizerTimelineError, with nothing changed, for a block whose
  // length is not a multiple of the slot count.
  DiarizerTimelineUpdate addPredictions(std::span<const float> finalizedPredictions,
                                        std::span<const float> tentativePredictions);
  // The chunk's startFrame is not consulted: its frames continue at the
  // cursor, which advances by finalizedFrameCount (kept by the caller equal
  // to the finalized length / numSpeakers).
  DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
  DiarizerTimelineUpdate _addChunkUnlocked(const DiarizerChunkResult& chunk);

  // The tentative frames and turns become final.
  void finalize();
  void _finalizeUnlocked();

  // Empties predictions, cursor and builder state; keeps the speakers the
  // predicate accepts (without turns). The predicate runs under the
  // timeline's mutex and must not call into the timeline.
  void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate);
  void reset(bool keepingSpeakers);
  void _resetUnlocked(bool keepingSpeakers);
  // Replaces the whole content from a complete probability matrix; with
  // isComplete the tentative part is finalized too.
  DiarizerTimelineUpdate rebuild(std::span<const float> finalizedPredictions,
                                 std::span<const float> tentativePredictions, bool keepingSpeakers, bool isComplete);

  // Back to a snapshot (taken from a timeline with the same slot count).
  // Speakers still placed at the snapshot's slots take its turns (and its
  // names unless keepingSpeakers); without keepingSpeakers the speakers at
  // other slots leave.
  void rollback(const Snapshot& snapshot, bool keepingSpeakers);
  Snapshot takeSnapshot() const;

  // With no slot, the lowest free one. Null when no slot is free or the slot
  // is out of range; otherwise the speaker at the slot (renamed) or a new one.
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name,
                                                 std::optional<std::int64_t> atIndex = std::nullopt);
  // Places `speaker` at the slot (replacing any other). With
  // transferCurrentSegment a turn in progress moves to it from the speaker
  // that held the slot; without, the slot's builder state starts afresh.
  std::shared_ptr<DiarizerSpeaker> upsertSpeaker(const std::shared_ptr<DiarizerSpeaker>& speaker,
                                                 std::optional<std::int64_t> atIndex, bool transferCurrentSegment);
  // The removed speaker, or null.
  std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment);

  // A stored finalized value at an absolute frame; NaN when the frame is not
  // stored (not finalized yet, trimmed away, negative) or the slot is past
  // the slots.
  float probability(std::int64_t speaker, std::int64_t frame) const;
  // A tentative value at an absolute frame; NaN outside the tentative block.
  float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

 private:
  void verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const;
  void trimPredictions();
  void updateSegments(std::span<const float> predictions, bool isFinalized, bool addTrailingTentative,
                      std::vector<DiarizerSegment>& emittedFinalized, std::vector<DiarizerSegment>& emittedTentative);
  void emit(std::int64_t slot, std::int64_t startFrame, std::int64_t endFrame, float activitySum,
            std::int64_t activeFrames, bool finalized, std::vector<DiarizerSegment>& out);
  std::optional<std::int64_t> chooseSlot(std::optional<std::int64_t> atIndex) const;
  void freshScratches();

  const DiarizerTimelineConfig config_;
  mutable std::mutex mutex_;
  SpeakerMap speakers_;
  std::vector<float> finalizedPredictions_;
  std::vector<float> tentativePredictions_;
  std::int64_t finalizedCursorFrame_ = 0;
  std::vector<SegmentScratch> scratches_;
};

}  // namespace kestrelvox
