#pragma once

#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"

// The values that travel between a diarizer and its timeline: one speaker
// turn, one model chunk of per-frame slot probabilities and what the
// timeline hands back for it.
//
// Frame indices are 64-bit counts of model frames since the timeline was
// made or last reset; ranges are half-open; times are 32-bit float seconds
// (frame × frame duration).
namespace kestrelvox {

struct DiarizerSegment {
  // Drawn anew by every constructor.
  Uuid id = Uuid::random();
  std::int64_t speakerIndex = 0;
  std::int64_t startFrame = 0;
  std::int64_t endFrame = 0;
  bool isFinalized = false;
  float frameDurationSeconds = 0.08f;
  // Mean activity of the turn's active frames.
  float activity = 0;

  DiarizerSegment() = default;
  DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                  float frameDurationSeconds, float activity = 0);
  // Times to frames by framesForSeconds (which may throw).
  static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                   float frameDurationSeconds, float activity = 0);

  float startTime() const { return frameDurationSeconds * static_cast<float>(startFrame); }
  float endTime() const { return frameDurationSeconds * static_cast<float>(endFrame); }
  std::int64_t length() const { return endFrame - startFrame; }
  float duration() const { return frameDurationSeconds * static_cast<float>(length()); }
  // "Speaker <index>".
  std::string speakerLabel() const;

  // Turns that merely touch overlap; the slot is not compared.
  bool overlaps(const DiarizerSegment& other) const;
  // Takes in `other`: activity weighted by the two lengths, the union of the
  // two ranges. Identity, slot, flag and frame duration stay.
  void absorb(const DiarizerSegment& other);
  void extendEnd(std::int64_t toFrame);
  void extendStart(std::int64_t toFrame);

  // Frames and slot only: identity, flag, duration and activity are ignored.
  friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) {
    return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.speakerIndex == b.speakerIndex;
  }
  // By start, then end, then slot.
  friend std::weak_ordering operator<=>(const DiarizerSegment& a, const DiarizerSegment& b) {
    if (auto c = a.startFrame <=> b.startFrame; c != 0) return c;
    if (auto c = a.endFrame <=> b.endFrame; c != 0) return c;
    return a.speakerIndex <=> b.speakerIndex;
  }
};

// One model chunk: finalized frames, which are never delivered again, then
// tentative frames, the model's provisional view of the newest audio, which
// the next chunk replaces. Both frame-major: slot s of frame f at
// f × numSpeakers + s.
struct DiarizerChunkResult {
  std::vector<float> finalizedPredictions;
  std::int64_t finalizedFrameCount = 0;
  // Absolute frame of the first finalized frame.
  std::int64_t startFrame = 0;
  std::vector<float> tentativePredictions;
  std::int64_t tentativeFrameCount = 0;

  DiarizerChunkResult() = default;
  DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions,
                      std::int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                      std::int64_t tentativeFrameCount);

  std::int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }
  // The value of a slot in a frame of the finalized block (frame relative to
  // the block); 0 past the block or past the slots.
  float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
  // The same over the tentative block (frame relative to tentativeStartFrame).
  float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
};

// What the timeline returns for a chunk: the turns the chunk finalized, the
// complete current set of tentative turns, and the chunk itself.
struct DiarizerTimelineUpdate {
  std::vector<DiarizerSegment> finalizedSegments;
  std::vector<DiarizerSegment> tentativeSegments;
  DiarizerChunkResult chunkResult;
};

class DiarizerTimelineError : public std::runtime_error {
 public:
  enum class Kind { misalignedFinalizedPredictions, misalignedTentativePredictions };

  static DiarizerTimelineError misalignedFinalizedPredictions(std::int64_t count, std::int64_t speakerCount);
  static DiarizerTimelineError misalignedTentativePredictions(std::int64_t count, std::int64_t speakerCount);

  Kind kind() const noexcept { return kind_; }
  std::int64_t count() const noexcept { return count_; }
  std::int64_t speakerCount() const noexcept { return speakerCount_; }

 private:
  DiarizerTimelineError(Kind kind, std::int64_t count, std::int64_t speakerCount);
  Kind kind_;
  std::int64_t count_;
  std::int64_t speakerCount_;
};

}  // namespace kestrelvox
