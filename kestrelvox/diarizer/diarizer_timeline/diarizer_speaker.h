#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/diarizer/diarizer_timeline/diarizer_segment.h"
#include "kestrelvox/shared/base/text_format.h"

namespace kestrelvox {

// One speaker slot with its turns, shared (std::shared_ptr) between a
// timeline and its callers. Every operation runs under the speaker's own
// non-recursive mutex; `id` never changes. The timeline takes a speaker's
// mutex only while it holds its own, never the other way round, and never
// two speakers' at once.
class DiarizerSpeaker {
 public:
  // Everything but the identity and the mutex.
  struct Snapshot {
    std::optional<std::string> name;
    std::int64_t index = 0;
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
  };

  explicit DiarizerSpeaker(Uuid id = Uuid::random(), std::int64_t index = 0,
                           std::optional<std::string> name = std::nullopt);
  // A new identity with the snapshot's slot, name and turns.
  explicit DiarizerSpeaker(const Snapshot& snapshot);
  DiarizerSpeaker(const DiarizerSpeaker&) = delete;
  DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

  const Uuid& id() const { return id_; }

  std::optional<std::string> name() const;
  void setName(std::optional<std::string> name);
  void modifyName(const std::function<void(std::optional<std::string>&)>& change);
  std::int64_t index() const;
  void setIndex(std::int64_t index);
  void modifyIndex(const std::function<void(std::int64_t&)>& change);
  // Copies. The modify forms read a copy and write the result back in two
  // separate critical sections.
  std::vector<DiarizerSegment> finalizedSegments() const;
  void setFinalizedSegments(std::vector<DiarizerSegment> segments);
  void modifyFinalizedSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);
  std::vector<DiarizerSegment> tentativeSegments() const;
  void setTentativeSegments(std::vector<DiarizerSegment> segments);
  void modifyTentativeSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);

  // The name, or "Speaker <index>".
  std::string description() const;
  bool hasSegments() const;
  std::int64_t segmentCount() const;
  std::int64_t finalizedSegmentCount() const;
  std::int64_t tentativeSegmentCount() const;
  // The last tentative turn, else the last finalized one.
  std::optional<DiarizerSegment> lastSegment() const;
  // Sums of the turns' durations (32-bit float, in list order) and lengths.
  float speechDuration() const;
  float finalizedSpeechDuration() const;
  float tentativeSpeechDuration() const;
  std::int64_t numSpeechFrames() const;
  std::int64_t numFinalizedSpeechFrames() const;
  std::int64_t numTentativeSpeechFrames() const;

  void rename(std::optional<std::string> name);
  void reassign(std::int64_t toSlot);
  // Moves the tentative turns, unchanged and in order, to the finalized list.
  void finalize();
  // Empties both lists; identity, name and slot stay.
  void reset();
  void rollback(const Snapshot& snapshot, bool keepingName);
  Snapshot takeSnapshot() const;
  // `keepingCapacity` only lets the storage be reused, which it always is.
  void clearTentative(bool keepingCapacity = true);
  // To that list, whatever the turn's flag says.
  void appendTentative(const DiarizerSegment& segment);
  void appendFinalized(const DiarizerSegment& segment);
  // To the list the turn's flag names.
  void append(const DiarizerSegment& segment);
  std::optional<DiarizerSegment> popLastTentative();
  std::optional<DiarizerSegment> popLastFinalized();
  std::optional<DiarizerSegment> popLast(bool fromFinalized);
  // The last tentative turn, else the last finalized one.
  std::optional<DiarizerSegment> popLast();
  // Removes what popLast() would only when `predicate` accepts it. The
  // predicate runs under the speaker's mutex and must not call into this
  // speaker; what it throws passes on with nothing removed.
  std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

 private:
  const Uuid id_;
  mutable std::mutex mutex_;
  std::optional<std::string> name_;
  std::int64_t index_;
  std::vector<DiarizerSegment> finalized_;
  std::vector<DiarizerSegment> tentative_;
};

}  // namespace kestrelvox
