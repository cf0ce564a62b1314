#include "kestrelvox/diarizer/diarizer_timeline/diarizer_segment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "kestrelvox/diarizer/diarizer_timeline/diarizer_speaker.h"
#include "kestrelvox/diarizer/diarizer_timeline/diarizer_timeline_config.h"

namespace kestrelvox {
namespace {

TEST(DiarizerTimelineConfig, FallbacksAndSecondsViews) {
  const auto fallback = DiarizerTimelineConfig::withFrames(std::nullopt, std::nullopt, 0.4f, 0.3f, 1, 2, 3, 4,
                                                           DiarizerActivityType::logits, 7, false);
  EXPECT_EQ(fallback.numSpeakers, 1);
  EXPECT_FLOAT_EQ(fallback.frameDurationSeconds, 0.08f);
  EXPECT_EQ(fallback.minFramesOff, 4);
  EXPECT_EQ(fallback.maxStoredFrames, 7);

  // 0.2 / 0.08 = 2.5 rounds away from zero.
  auto seconds = DiarizerTimelineConfig::withSeconds(std::nullopt, std::nullopt, 0.5f, 0.5f, 0.2f, 0.0f, 0.16f,
                                                     -0.2f, DiarizerActivityType::sigmoids, std::nullopt, true);
  EXPECT_EQ(seconds.onsetPadFrames, 3);
  EXPECT_FLOAT_EQ(seconds.onsetPadSeconds(), 0.24f);
  EXPECT_EQ(seconds.minFramesOn, 2);
  EXPECT_EQ(seconds.minFramesOff, -3);
  seconds.setOffsetPadSeconds(0.4f);
  EXPECT_EQ(seconds.offsetPadFrames, 5);

  EXPECT_EQ(DiarizerTimelineConfig::sortformerDefault, DiarizerTimelineConfig::defaults(4, 0.08f));
  EXPECT_EQ(DiarizerTimelineConfig{}, DiarizerTimelineConfig::defaults(1, 0.08f));
}

TEST(DiarizerTimelineConfig, UnusableSecondsAreRefused) {
  DiarizerTimelineConfig config;
  config.frameDurationSeconds = 0;
  EXPECT_THROW(config.setMinDurationOn(0.5f), std::invalid_argument);
  EXPECT_THROW(framesForSeconds(1e30f, 1e-10f), std::invalid_argument);
  EXPECT_THROW(framesForSeconds(NAN, 0.08f), std::invalid_argument);
  EXPECT_THROW(DiarizerSegment::fromTimes(0, 1.0f, 2.0f, true, 0.0f), std::invalid_argument);
  const auto segment = DiarizerSegment::fromTimes(1, 0.2f, 0.36f, true, 0.08f);
  EXPECT_EQ(segment.startFrame, 3);
  EXPECT_EQ(segment.endFrame, 5);
}

TEST(DiarizerActivityType, LogitsClampAndSigmoidsPassThrough) {
  const auto logit = evaluationFunction(DiarizerActivityType::logits);
  EXPECT_EQ(logit(1.0f), logit(0.999999f));
  EXPECT_NEAR(logit(1.0f), 13.80f, 0.01f);
  EXPECT_EQ(logit(0.0f), logit(0.000001f));
  EXPECT_NEAR(logit(0.0f), -13.82f, 0.01f);
  EXPECT_EQ(logit(0.5f), 0.0f);
  EXPECT_TRUE(std::isnan(logit(NAN)));
  EXPECT_EQ(evaluationFunction(DiarizerActivityType::sigmoids)(0.3f), 0.3f);
}

TEST(DiarizerSegment, OverlapAbsorbOrderAndEquality) {
  const DiarizerSegment a(0, 10, 20, true, 0.08f);
  EXPECT_TRUE(a.overlaps(DiarizerSegment(3, 20, 30, true, 0.08f)));
  EXPECT_FALSE(a.overlaps(DiarizerSegment(0, 21, 30, true, 0.08f)));

  DiarizerSegment base(0, 10, 15, true, 0.08f, 0.5f);
  const auto id = base.id;
  base.absorb(DiarizerSegment(2, 20, 30, false, 0.08f, 1.0f));
  EXPECT_EQ(base.startFrame, 10);
  EXPECT_EQ(base.endFrame, 30);
  EXPECT_FLOAT_EQ(base.activity, (0.5f * 5 + 1.0f * 10) / 15);
  EXPECT_EQ(base.id, id);
  EXPECT_EQ(base.speakerIndex, 0);
  DiarizerSegment empty(0, 4, 4, true, 0.08f, 0.7f);
  empty.absorb(DiarizerSegment(0, 2, 2, true, 0.08f, 0.9f));
  EXPECT_EQ(empty.activity, 0.0f);

  std::vector<DiarizerSegment> sorted{{2, 5, 9, true, 0.08f}, {1, 5, 9, true, 0.08f}, {0, 5, 7, true, 0.08f},
                                      {0, 1, 20, true, 0.08f}};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted[0].startFrame, 1);
  EXPECT_EQ(sorted[1].endFrame, 7);
  EXPECT_EQ(sorted[2].speakerIndex, 1);
  EXPECT_EQ(sorted[3].speakerIndex, 2);
  const DiarizerSegment twin(0, 10, 20, false, 0.1f, 0.3f);
  EXPECT_NE(twin.id, a.id);
  EXPECT_EQ(twin, a);
  EXPECT_EQ(a.speakerLabel(), "Speaker 0");
  EXPECT_FLOAT_EQ(a.duration(), 0.8f);
}

TEST(DiarizerChunkResult, LookupsStopAtTheBlockAndTheSlots) {
  const DiarizerChunkResult chunk(10, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.5f, 0.6f}, 1);
  EXPECT_EQ(chunk.tentativeStartFrame(), 12);
  EXPECT_FLOAT_EQ(chunk.probability(1, 1, 2), 0.4f);
  EXPECT_EQ(chunk.probability(0, 2, 2), 0.0f);
  EXPECT_EQ(chunk.probability(2, 0, 2), 0.0f);
  EXPECT_FLOAT_EQ(chunk.tentativeProbability(1, 0, 2), 0.6f);
  EXPECT_EQ(chunk.tentativeProbability(0, 1, 2), 0.0f);
}

TEST(DiarizerTimelineError, Descriptions) {
  EXPECT_STREQ(DiarizerTimelineError::misalignedFinalizedPredictions(7, 4).what(),
               "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
  EXPECT_STREQ(DiarizerTimelineError::misalignedTentativePredictions(5, 2).what(),
               "The number of tentative predictions (5) isn't a multiple of the speaker count (2).");
}

TEST(DiarizerSpeaker, ListsPopsAndSnapshots) {
  DiarizerSpeaker speaker(Uuid::random(), 2);
  EXPECT_EQ(speaker.description(), "Speaker 2");
  speaker.finalize();
  EXPECT_FALSE(speaker.hasSegments());

  speaker.append(DiarizerSegment(2, 0, 5, true, 0.08f));
  speaker.append(DiarizerSegment(2, 6, 8, false, 0.08f));
  speaker.appendFinalized(DiarizerSegment(2, 10, 11, false, 0.08f));
  EXPECT_EQ(speaker.finalizedSegmentCount(), 2);
  EXPECT_EQ(speaker.numSpeechFrames(), 8);
  EXPECT_FLOAT_EQ(speaker.tentativeSpeechDuration(), 0.16f);
  EXPECT_EQ(speaker.lastSegment()->startFrame, 6);

  // A rejecting predicate leaves both lists as they were.
  EXPECT_FALSE(speaker.popLastIf([](const DiarizerSegment&) { return false; }));
  EXPECT_EQ(speaker.segmentCount(), 3);
  EXPECT_THROW(speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(speaker.segmentCount(), 3);
  EXPECT_EQ(speaker.popLast()->startFrame, 6);
  EXPECT_EQ(speaker.popLast()->startFrame, 10);
  EXPECT_EQ(speaker.popLastIf([](const DiarizerSegment& s) { return s.startFrame == 0; })->endFrame, 5);
  EXPECT_FALSE(speaker.popLast());

  speaker.rename("Ana");
  speaker.appendTentative(DiarizerSegment(2, 1, 3, true, 0.08f));
  const auto snapshot = speaker.takeSnapshot();
  const DiarizerSpeaker copy(snapshot);
  EXPECT_NE(copy.id(), speaker.id());
  EXPECT_EQ(copy.name(), "Ana");
  EXPECT_EQ(copy.tentativeSegmentCount(), 1);

  speaker.finalize();
  EXPECT_EQ(speaker.finalizedSegments().front().startFrame, 1);
  speaker.rename("Bo");
  speaker.rollback(snapshot, true);
  EXPECT_EQ(speaker.name(), "Bo");
  EXPECT_EQ(speaker.tentativeSegmentCount(), 1);
  speaker.rollback(snapshot, false);
  EXPECT_EQ(speaker.name(), "Ana");
  speaker.modifyTentativeSegments([](auto& segments) { segments.clear(); });
  EXPECT_FALSE(speaker.hasSegments());
}

}  // namespace
}  // namespace kestrelvox
