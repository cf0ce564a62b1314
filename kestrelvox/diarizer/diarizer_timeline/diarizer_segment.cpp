#include "kestrelvox/diarizer/diarizer_timeline/diarizer_segment.h"

#include <algorithm>
#include <string>

#include "kestrelvox/diarizer/diarizer_timeline/diarizer_timeline_config.h"

namespace kestrelvox {

DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                                 bool finalized, float frameDurationSeconds, float activity)
    : speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      frameDurationSeconds(frameDurationSeconds),
      activity(activity) {}

DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
  return DiarizerSegment(speakerIndex, framesForSeconds(startTime, frameDurationSeconds),
                         framesForSeconds(endTime, frameDurationSeconds), finalized, frameDurationSeconds, activity);
}

std::string DiarizerSegment::speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

bool DiarizerSegment::overlaps(const DiarizerSegment& other) const {
  return endFrame >= other.startFrame && other.endFrame >= startFrame;
}

void DiarizerSegment::absorb(const DiarizerSegment& other) {
  const float a = static_cast<float>(length());
  const float b = static_cast<float>(other.length());
  const float total = a + b;
  activity = total > 0 ? (activity * a + other.activity * b) / total : 0.0f;
  startFrame = std::min(startFrame, other.startFrame);
  endFrame = std::max(endFrame, other.endFrame);
}

void DiarizerSegment::extendEnd(std::int64_t toFrame) { endFrame = std::max(endFrame, toFrame); }
void DiarizerSegment::extendStart(std::int64_t toFrame) { startFrame = std::min(startFrame, toFrame); }

DiarizerChunkResult::DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions,
                                         std::int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                                         std::int64_t tentativeFrameCount)
    : finalizedPredictions(std::move(finalizedPredictions)),
      finalizedFrameCount(finalizedFrameCount),
      startFrame(startFrame),
      tentativePredictions(std::move(tentativePredictions)),
      tentativeFrameCount(tentativeFrameCount) {}

namespace {
float valueAt(const std::vector<float>& values, std::int64_t frameCount, std::int64_t speaker, std::int64_t frame,
              std::int64_t numSpeakers) {
  if (frame >= frameCount || speaker >= numSpeakers || frame < 0 || speaker < 0) return 0;
  const auto index = static_cast<std::size_t>(frame * numSpeakers + speaker);
  return index < values.size() ? values[index] : 0.0f;
}
}  // namespace

float DiarizerChunkResult::probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
  return valueAt(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
}

float DiarizerChunkResult::tentativeProbability(std::int64_t speaker, std::int64_t frame,
                                                std::int64_t numSpeakers) const {
  return valueAt(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

namespace {
std::string misalignedText(const char* which, std::int64_t count, std::int64_t speakerCount) {
  return std::string("The number of ") + which + " predictions (" + std::to_string(count) + ") isn't a " +
         "multiple of the speaker count (" + std::to_string(speakerCount) + ").";
}
}  // namespace

DiarizerTimelineError::DiarizerTimelineError(Kind kind, std::int64_t count, std::int64_t speakerCount)
    : std::runtime_error(misalignedText(kind == Kind::misalignedFinalizedPredictions ? "finalized" : "tentative",
                                        count, speakerCount)),
      kind_(kind),
      count_(count),
      speakerCount_(speakerCount) {}

DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(std::int64_t count,
                                                                           std::int64_t speakerCount) {
  return DiarizerTimelineError(Kind::misalignedFinalizedPredictions, count, speakerCount);
}

DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(std::int64_t count,
                                                                           std::int64_t speakerCount) {
  return DiarizerTimelineError(Kind::misalignedTentativePredictions, count, speakerCount);
}

}  // namespace kestrelvox
