#include "kestrelvox/diarizer/diarizer_timeline/diarizer_timeline.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace kestrelvox {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const DiarizerTimelineConfig& checked(const DiarizerTimelineConfig& config) {
  if (config.numSpeakers < 1) {
    throw std::invalid_argument("A diarizer timeline needs at least one speaker slot, not " +
                                std::to_string(config.numSpeakers));
  }
  if (config.maxStoredFrames && *config.maxStoredFrames < 0) {
    throw std::invalid_argument("A diarizer timeline cannot keep " + std::to_string(*config.maxStoredFrames) +
                                " stored frames");
  }
  return config;
}

}  // namespace

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config) : config_(checked(config)) { freshScratches(); }

DiarizerTimeline::DiarizerTimeline(std::span<const float> finalizedPredictions,
                                   std::span<const float> tentativePredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(std::move(config)) {
  rebuild(finalizedPredictions, tentativePredictions, false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(std::span<const float> allPredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(allPredictions, {}, std::move(config), isComplete) {}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : config_(checked(config)),
      finalizedPredictions_(snapshot.finalizedPredictions),
      tentativePredictions_(snapshot.tentativePredictions),
      finalizedCursorFrame_(snapshot.numFinalizedFrames),
      scratches_(snapshot.scratches) {
  // A snapshot of another geometry would leave slots without builder state.
  scratches_.resize(static_cast<std::size_t>(config_.numSpeakers));
  if (config_.storeSegments) {
    for (const auto& [slot, speaker] : snapshot.speakers) {
      speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
    }
  }
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& snapshot)
    : DiarizerTimeline(snapshot.snapshot, snapshot.config) {}

void DiarizerTimeline::freshScratches() {
  scratches_.assign(static_cast<std::size_t>(config_.numSpeakers), SegmentScratch{});
}

// ---- Views ----

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
  std::lock_guard guard(mutex_);
  return finalizedPredictions_;
}
std::vector<float> DiarizerTimeline::tentativePredictions() const {
  std::lock_guard guard(mutex_);
  return tentativePredictions_;
}
std::int64_t DiarizerTimeline::numFinalizedFrames() const {
  std::lock_guard guard(mutex_);
  return finalizedCursorFrame_;
}
std::int64_t DiarizerTimeline::numTentativeFrames() const {
  std::lock_guard guard(mutex_);
  return static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
}
std::int64_t DiarizerTimeline::numFrames() const {
  std::lock_guard guard(mutex_);
  return finalizedCursorFrame_ + static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
}
DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
  std::lock_guard guard(mutex_);
  return speakers_;
}
bool DiarizerTimeline::hasSegments() const {
  std::lock_guard guard(mutex_);
  for (const auto& [slot, speaker] : speakers_) {
    if (speaker->hasSegments()) return true;
  }
  return false;
}
float DiarizerTimeline::finalizedDuration() const {
  std::lock_guard guard(mutex_);
  return config_.frameDurationSeconds * static_cast<float>(finalizedCursorFrame_);
}
float DiarizerTimeline::tentativeDuration() const {
  std::lock_guard guard(mutex_);
  return config_.frameDurationSeconds *
         static_cast<float>(static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers);
}
float DiarizerTimeline::duration() const {
  std::lock_guard guard(mutex_);
  return config_.frameDurationSeconds *
         static_cast<float>(finalizedCursorFrame_ +
                            static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers);
}

// ---- Feeding ----

void DiarizerTimeline::verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const {
  const auto slots = static_cast<std::size_t>(config_.numSpeakers);
  if (finalized % slots != 0) {
    throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<std::int64_t>(finalized),
                                                                config_.numSpeakers);
  }
  if (tentative % slots != 0) {
    throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<std::int64_t>(tentative),
                                                                config_.numSpeakers);
  }
}

void DiarizerTimeline::trimPredictions() {
  if (!config_.maxStoredFrames) return;
  const auto keep = static_cast<std::size_t>(*config_.maxStoredFrames) * static_cast<std::size_t>(config_.numSpeakers);
  if (finalizedPredictions_.size() > keep) {
    finalizedPredictions_.erase(finalizedPredictions_.begin(),
                                finalizedPredictions_.end() - static_cast<std::ptrdiff_t>(keep));
  }
}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::span<const float> finalizedPredictions,
                                                        std::span<const float> tentativePredictions) {
  std::lock_guard guard(mutex_);
  const auto slots = config_.numSpeakers;
  DiarizerChunkResult chunk(finalizedCursorFrame_,
                            std::vector<float>(finalizedPredictions.begin(), finalizedPredictions.end()),
                            static_cast<std::int64_t>(finalizedPredictions.size()) / slots,
                            std::vector<float>(tentativePredictions.begin(), tentativePredictions.end()),
                            static_cast<std::int64_t>(tentativePredictions.size()) / slots);
  return _addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
  std::lock_guard guard(mutex_);
  return _addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::_addChunkUnlocked(const DiarizerChunkResult& chunk) {
  verifyPredictionCounts(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
  if (!(config_.maxStoredFrames && *config_.maxStoredFrames == 0)) {
    finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                 chunk.finalizedPredictions.end());
    trimPredictions();
  }
  tentativePredictions_.assign(chunk.tentativePredictions.begin(), chunk.tentativePredictions.end());
  for (const auto& [slot, speaker] : speakers_) speaker->clearTentative(true);

  DiarizerTimelineUpdate update;
  updateSegments(chunk.finalizedPredictions, true, false, update.finalizedSegments, update.tentativeSegments);
  finalizedCursorFrame_ += chunk.finalizedFrameCount;
  updateSegments(tentativePredictions_, false, true, update.finalizedSegments, update.tentativeSegments);
  update.chunkResult = chunk;
  return update;
}

void DiarizerTimeline::finalize() {
  std::lock_guard guard(mutex_);
  _finalizeUnlocked();
}

void DiarizerTimeline::_finalizeUnlocked() {
  finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                               tentativePredictions_.end());
  finalizedCursorFrame_ += static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
  tentativePredictions_.clear();
  for (const auto& [slot, speaker] : speakers_) speaker->finalize();
  trimPredictions();
  // The turns still pending or running have just become final; a block
  // added afterwards must not emit them again.
  freshScratches();
}

// ---- Resetting and rebuilding ----

void DiarizerTimeline::_resetUnlocked(bool keepingSpeakers) {
  finalizedPredictions_.clear();
  tentativePredictions_.clear();
  finalizedCursorFrame_ = 0;
  freshScratches();
  if (keepingSpeakers) {
    for (const auto& [slot, speaker] : speakers_) speaker->reset();
  } else {
    speakers_.clear();
  }
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
  std::lock_guard guard(mutex_);
  _resetUnlocked(keepingSpeakers);
}

void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate) {
  std::lock_guard guard(mutex_);
  finalizedPredictions_.clear();
  tentativePredictions_.clear();
  finalizedCursorFrame_ = 0;
  freshScratches();
  for (auto it = speakers_.begin(); it != speakers_.end();) {
    if (predicate(*it->second)) {
      it->second->reset();
      ++it;
    } else {
      it = speakers_.erase(it);
    }
  }
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::span<const float> finalizedPredictions,
                                                 std::span<const float> tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
  std::lock_guard guard(mutex_);
  verifyPredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
  _resetUnlocked(keepingSpeakers);
  finalizedPredictions_.assign(finalizedPredictions.begin(), finalizedPredictions.end());
  tentativePredictions_.assign(tentativePredictions.begin(), tentativePredictions.end());
  const auto slots = config_.numSpeakers;
  DiarizerTimelineUpdate update;
  update.chunkResult = DiarizerChunkResult(0, finalizedPredictions_,
                                           static_cast<std::int64_t>(finalizedPredictions_.size()) / slots,
                                           tentativePredictions_,
                                           static_cast<std::int64_t>(tentativePredictions_.size()) / slots);
  updateSegments(finalizedPredictions_, true, false, update.finalizedSegments, update.tentativeSegments);
  finalizedCursorFrame_ = static_cast<std::int64_t>(finalizedPredictions_.size()) / slots;
  updateSegments(tentativePredictions_, false, true, update.finalizedSegments, update.tentativeSegments);
  if (isComplete) {
    _finalizeUnlocked();
  } else {
    trimPredictions();
  }
  return update;
}

// ---- Snapshots ----

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
  std::lock_guard guard(mutex_);
  Snapshot snapshot;
  for (const auto& [slot, speaker] : speakers_) snapshot.speakers.emplace(slot, speaker->takeSnapshot());
  snapshot.finalizedPredictions = finalizedPredictions_;
  snapshot.tentativePredictions = tentativePredictions_;
  snapshot.numFinalizedFrames = finalizedCursorFrame_;
  snapshot.scratches = scratches_;
  return snapshot;
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
  std::lock_guard guard(mutex_);
  finalizedPredictions_ = snapshot.finalizedPredictions;
  tentativePredictions_ = snapshot.tentativePredictions;
  finalizedCursorFrame_ = snapshot.numFinalizedFrames;
  scratches_ = snapshot.scratches;
  scratches_.resize(static_cast<std::size_t>(config_.numSpeakers));
  for (auto it = speakers_.begin(); it != speakers_.end();) {
    const auto entry = snapshot.speakers.find(it->first);
    if (entry != snapshot.speakers.end()) {
      it->second->rollback(entry->second, keepingSpeakers);
      ++it;
    } else if (!keepingSpeakers) {
      it = speakers_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- Slots ----

std::optional<std::int64_t> DiarizerTimeline::chooseSlot(std::optional<std::int64_t> atIndex) const {
  if (atIndex) {
    if (*atIndex < 0 || *atIndex >= config_.numSpeakers) return std::nullopt;
    return atIndex;
  }
  for (std::int64_t slot = 0; slot < config_.numSpeakers; ++slot) {
    if (!speakers_.contains(slot)) return slot;
  }
  return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                                 std::optional<std::int64_t> atIndex) {
  std::lock_guard guard(mutex_);
  const auto slot = chooseSlot(atIndex);
  if (!slot) return nullptr;
  if (const auto it = speakers_.find(*slot); it != speakers_.end()) {
    it->second->rename(std::move(name));
    return it->second;
  }
  auto speaker = std::make_shared<DiarizerSpeaker>(Uuid::random(), *slot, std::move(name));
  speakers_[*slot] = speaker;
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(const std::shared_ptr<DiarizerSpeaker>& speaker,
                                                                 std::optional<std::int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
  if (!speaker) return nullptr;
  std::lock_guard guard(mutex_);
  const auto slot = chooseSlot(atIndex);
  if (!slot) return nullptr;
  auto& scratch = scratches_[static_cast<std::size_t>(*slot)];
  if (transferCurrentSegment) {
    const auto old = speakers_.find(*slot);
    if (scratch.speaking && old != speakers_.end()) {
      const std::int64_t runStart = scratch.startFrame;
      if (auto segment = old->second->popLastIf(
              [runStart](const DiarizerSegment& last) { return last.startFrame >= runStart; })) {
        speaker->append(*segment);
      }
    }
  } else {
    scratch = SegmentScratch{};
  }
  speakers_[*slot] = speaker;
  speaker->reassign(*slot);
  return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment) {
  std::lock_guard guard(mutex_);
  if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
  if (clearCurrentSegment) scratches_[static_cast<std::size_t>(atIndex)] = SegmentScratch{};
  const auto it = speakers_.find(atIndex);
  if (it == speakers_.end()) return nullptr;
  auto removed = std::move(it->second);
  speakers_.erase(it);
  return removed;
}

// ---- Lookup ----

float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
  std::lock_guard guard(mutex_);
  const std::int64_t slots = config_.numSpeakers;
  if (speaker < 0 || speaker >= slots || frame < 0 || frame >= finalizedCursorFrame_) return kNaN;
  const auto stored = static_cast<std::int64_t>(finalizedPredictions_.size());
  const std::int64_t index = stored + (frame - finalizedCursorFrame_) * slots + speaker;
  if (index < 0) return kNaN;
  return finalizedPredictions_[static_cast<std::size_t>(index)];
}

float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
  std::lock_guard guard(mutex_);
  const std::int64_t slots = config_.numSpeakers;
  if (speaker < 0 || speaker >= slots || frame < finalizedCursorFrame_) return kNaN;
  const std::int64_t index = (frame - finalizedCursorFrame_) * slots + speaker;
  if (index >= static_cast<std::int64_t>(tentativePredictions_.size())) return kNaN;
  return tentativePredictions_[static_cast<std::size_t>(index)];
}

// ---- Segment building ----

void DiarizerTimeline::emit(std::int64_t slot, std::int64_t startFrame, std::int64_t endFrame, float activitySum,
                            std::int64_t activeFrames, bool finalized, std::vector<DiarizerSegment>& out) {
  const float activity = activeFrames >= 1 ? activitySum / static_cast<float>(activeFrames) : 0.0f;
  DiarizerSegment segment(slot, startFrame, endFrame, finalized, config_.frameDurationSeconds, activity);
  if (config_.storeSegments) {
    auto& speaker = speakers_[slot];
    if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(Uuid::random(), slot);
    if (finalized) {
      speaker->appendFinalized(segment);
    } else {
      speaker->appendTentative(segment);
    }
  }
  out.push_back(std::move(segment));
}

void DiarizerTimeline::updateSegments(std::span<const float> predictions, bool isFinalized,
                                      bool addTrailingTentative, std::vector<DiarizerSegment>& emittedFinalized,
                                      std::vector<DiarizerSegment>& emittedTentative) {
  if (predictions.empty() && !addTrailingTentative) return;
  const std::int64_t slots = config_.numSpeakers;
  const std::int64_t frames = static_cast<std::int64_t>(predictions.size()) / slots;
  const std::int64_t cursor = finalizedCursorFrame_;
  const std::int64_t end = cursor + frames;
  const std::int64_t pads = config_.onsetPadFrames + config_.offsetPadFrames;
  const std::int64_t minimum = pads + config_.minFramesOn;
  const std::int64_t limit = end - config_.minFramesOff - pads;
  const std::int64_t trailingEnd = end + config_.offsetPadFrames;
  const DiarizerActivityFunction activityOf = evaluationFunction(config_.activityType);
  auto& out = isFinalized ? emittedFinalized : emittedTentative;

  for (std::int64_t slot = 0; slot < slots; ++slot) {
    SegmentScratch w = scratches_[static_cast<std::size_t>(slot)];
    // Indexed, not a walking pointer: an empty span has no data() to offset.
    for (std::int64_t i = 0; i < frames; ++i) {
      const float p = predictions[static_cast<std::size_t>(i * slots + slot)];
      const std::int64_t frame = cursor + i;
      if (w.speaking) {
        if (p >= config_.offsetThreshold) {
          w.unmergedActiveFrameCount += 1;
          w.unmergedActivitySum += activityOf(p);
          continue;
        }
        // The run ends here (also on NaN).
        const std::int64_t paddedEnd = frame + config_.offsetPadFrames;
        w.speaking = false;
        if (paddedEnd < w.unmergedStartFrame + minimum) {
          // Too short: dropped, bringing back the turn it had joined, if any.
          w.hasSegment = w.endFrame >= w.startFrame + minimum;
        } else {
          w.activeFrameCount += w.unmergedActiveFrameCount;
          w.activitySum += w.unmergedActivitySum;
          w.endFrame = paddedEnd;
          w.hasSegment = true;
        }
      } else if (p > config_.onsetThreshold) {
        const std::int64_t paddedStart = frame - config_.onsetPadFrames;
        w.unmergedStartFrame = paddedStart;
        w.unmergedActiveFrameCount = 1;
        w.unmergedActivitySum = activityOf(p);
        if (w.hasSegment) {
          if (w.endFrame + config_.minFramesOff < paddedStart) {
            emit(slot, w.startFrame, w.endFrame, w.activitySum, w.activeFrameCount, isFinalized, out);
            w.activeFrameCount = 0;
            w.activitySum = 0;
            w.startFrame = paddedStart;
          }
          w.hasSegment = false;
        } else {
          w.startFrame = paddedStart;
        }
        w.speaking = true;
      }
    }

    if (isFinalized) {
      if (w.hasSegment && w.endFrame < limit) {
        emit(slot, w.startFrame, w.endFrame, w.activitySum, w.activeFrameCount, true, out);
        w.activeFrameCount = 0;
        w.activitySum = 0;
        w.hasSegment = false;
      }
      scratches_[static_cast<std::size_t>(slot)] = w;
      continue;
    }
    if (w.hasSegment) {
      emit(slot, w.startFrame, w.endFrame, w.activitySum, w.activeFrameCount, false, out);
      w.activeFrameCount = 0;
      w.activitySum = 0;
    }
    if (w.speaking && addTrailingTentative && trailingEnd >= w.startFrame + minimum) {
      std::int64_t count = w.activeFrameCount;
      float sum = w.activitySum;
      std::int64_t turnEnd = w.endFrame;
      if (trailingEnd >= w.unmergedStartFrame + minimum) {
        count += w.unmergedActiveFrameCount;
        sum += w.unmergedActivitySum;
        turnEnd = trailingEnd;
      }
      emit(slot, w.startFrame, turnEnd, sum, count, false, out);
    }
  }
}

}  // namespace kestrelvox
