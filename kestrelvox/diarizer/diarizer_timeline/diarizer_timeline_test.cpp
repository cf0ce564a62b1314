#include "kestrelvox/diarizer/diarizer_timeline/diarizer_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kestrelvox {
namespace {

// A turn as "slot:[start,end)".
std::string text(const DiarizerSegment& s) {
  return std::to_string(s.speakerIndex) + ":[" + std::to_string(s.startFrame) + "," + std::to_string(s.endFrame) +
         ")";
}
std::vector<std::string> texts(const std::vector<DiarizerSegment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(text(s));
  return out;
}
std::vector<std::string> sortedTexts(std::vector<DiarizerSegment> segments) {
  std::sort(segments.begin(), segments.end());
  return texts(segments);
}

struct SlotTurn {
  std::int64_t slot, start, end;
  float activity;
};

// An independent model of the builder, written from the rule rather than
// from its state machine: each slot's hysteresis runs, the last one closed
// at the end of the stream, become padded turns when they have minFramesOn
// active frames, and a turn whose padded start lies at most minFramesOff
// after the previous turn's padded end joins that turn.
std::vector<SlotTurn> referenceTurns(const DiarizerTimelineConfig& c, const std::vector<float>& values,
                                 std::int64_t firstFrame = 0) {
  const std::int64_t slots = c.numSpeakers;
  const std::int64_t frames = static_cast<std::int64_t>(values.size()) / slots;
  const auto activity = evaluationFunction(c.activityType);
  std::vector<SlotTurn> turns;
  for (std::int64_t s = 0; s < slots; ++s) {
    struct Open {
      std::int64_t start, end;
      float sum;
      std::int64_t count;
    };
    std::vector<Open> open;
    const auto v = [&](std::int64_t f) { return values[static_cast<std::size_t>(f * slots + s)]; };
    std::int64_t f = 0;
    while (f < frames) {
      if (!(v(f) > c.onsetThreshold)) {
        ++f;
        continue;
      }
      const std::int64_t a = f;
      float sum = 0;
      do {
        sum += activity(v(f));
        ++f;
      } while (f < frames && v(f) >= c.offsetThreshold);
      if (f - a < c.minFramesOn) continue;
      const std::int64_t start = firstFrame + a - c.onsetPadFrames;
      const std::int64_t end = firstFrame + f + c.offsetPadFrames;
      if (!open.empty() && open.back().end + c.minFramesOff >= start) {
        open.back().end = end;
        open.back().sum += sum;
        open.back().count += f - a;
      } else {
        open.push_back({start, end, sum, f - a});
      }
    }
    for (const auto& o : open) {
      turns.push_back({s, o.start, o.end, o.count > 0 ? o.sum / static_cast<float>(o.count) : 0.0f});
    }
  }
  return turns;
}

std::vector<std::string> turnTexts(const std::vector<SlotTurn>& turns) {
  std::vector<DiarizerSegment> segments;
  for (const auto& t : turns) segments.emplace_back(t.slot, t.start, t.end, true, 0.08f, t.activity);
  return sortedTexts(segments);
}

std::vector<DiarizerSegment> allSpeakerSegments(const DiarizerTimeline& timeline, bool finalized) {
  std::vector<DiarizerSegment> out;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    const auto list = finalized ? speaker->finalizedSegments() : speaker->tentativeSegments();
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

DiarizerTimelineConfig oneSlot() { return DiarizerTimelineConfig::defaults(1, 0.08f); }
DiarizerTimelineConfig with(std::int64_t slots, std::int64_t onPad, std::int64_t offPad, std::int64_t minOn,
                            std::int64_t minOff) {
  auto c = DiarizerTimelineConfig::defaults(slots, 0.08f);
  c.onsetPadFrames = onPad;
  c.offsetPadFrames = offPad;
  c.minFramesOn = minOn;
  c.minFramesOff = minOff;
  return c;
}

struct Block {
  std::vector<float> finalized;
  std::vector<float> tentative;
  // finalize() after this block.
  bool thenFinalize = false;
  // Expected turns of the block's update.
  std::vector<std::string> finalizedTurns;
  std::vector<std::string> tentativeTurns;
};

struct BuilderCase {
  const char* name;
  DiarizerTimelineConfig config;
  std::vector<Block> blocks;
  // The speakers' finalized turns at the end, sorted.
  std::vector<std::string> finalTurns;
};

TEST(DiarizerTimeline, BlocksBecomeTurnsAsTheModelSays) {
  const float lo = 0.1f, hi = 0.9f;
  const std::vector<BuilderCase> cases{
      {"tentative run then its end",
       oneSlot(),
       {{{lo, hi, hi, lo, lo}, {hi, hi}, false, {"0:[1,3)"}, {"0:[5,7)"}},
        {{hi, hi, lo}, {lo}, false, {"0:[5,7)"}, {}}},
       {"0:[1,3)", "0:[5,7)"}},
      {"thresholds are strict on onset only", oneSlot(), {{{0.5f, 0.6f, 0.5f, 0.49f, lo}, {}, false, {"0:[1,3)"}, {}}},
       {"0:[1,3)"}},
      {"pads", with(1, 1, 2, 0, 0), {{{lo, lo, hi, hi, lo, lo, lo, lo, lo, lo}, {}, false, {"0:[1,6)"}, {}}},
       {"0:[1,6)"}},
      {"short runs dropped", with(1, 0, 0, 3, 0), {{{lo, hi, hi, lo, hi, hi, hi, lo, lo}, {}, false, {"0:[4,7)"}, {}}},
       {"0:[4,7)"}},
      {"gap merging waits for the gap to be decided",
       with(1, 0, 0, 0, 3),
       {{{lo, hi, hi, lo, lo}, {hi, hi}, false, {}, {"0:[1,7)"}},
        {{hi, hi, lo, lo, lo, lo, lo, lo}, {}, false, {"0:[1,7)"}, {}}},
       {"0:[1,7)"}},
      {"two slots, slot order first",
       with(2, 0, 0, 0, 0),
       {{{hi, lo, hi, hi, lo, hi, lo, lo}, {}, false, {"0:[0,2)", "1:[1,3)"}, {}}},
       {"0:[0,2)", "1:[1,3)"}},
      {"minimum length across blocks",
       with(1, 0, 0, 3, 0),
       {{{lo, lo}, {hi, hi}, false, {}, {}}, {{hi, hi}, {hi}, false, {}, {"0:[2,5)"}}},
       {}},
      // An empty block has no data() to index from: walking it by pointer
      // was undefined, seen only under UndefinedBehaviorSanitizer
      // (scripts/sanitize).
      {"empty tentative block still closes the run",
       oneSlot(),
       {{{lo, hi, hi}, {}, true, {}, {"0:[1,3)"}}},
       {"0:[1,3)"}},
      {"finalize after a tentative run",
       oneSlot(),
       {{{lo, lo}, {hi, hi, lo, hi}, true, {}, {"0:[2,4)", "0:[5,6)"}}},
       {"0:[2,4)", "0:[5,6)"}},
      // A block after finalize() must not emit the finished turn again.
      {"feeding after finalize",
       oneSlot(),
       {{{lo, hi, hi}, {}, true, {}, {"0:[1,3)"}}, {{hi, lo, lo}, {}, false, {"0:[3,4)"}, {}}},
       {"0:[1,3)", "0:[3,4)"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiarizerTimeline timeline(c.config);
    std::vector<DiarizerSegment> finalized;   // every turn made final so far
    std::vector<SlotTurn> closedSessions;         // the model's turns of finished streams
    std::vector<float> session;               // finalized frames of the running stream
    std::int64_t sessionStart = 0;
    for (const auto& block : c.blocks) {
      const auto update = timeline.addPredictions(block.finalized, block.tentative);
      EXPECT_EQ(texts(update.finalizedSegments), block.finalizedTurns);
      EXPECT_EQ(texts(update.tentativeSegments), block.tentativeTurns);
      finalized.insert(finalized.end(), update.finalizedSegments.begin(), update.finalizedSegments.end());
      session.insert(session.end(), block.finalized.begin(), block.finalized.end());

      // What is final plus what is tentative is the model's view of the
      // stream ending after the tentative frames.
      auto prefix = session;
      prefix.insert(prefix.end(), block.tentative.begin(), block.tentative.end());
      auto expected = closedSessions;
      for (const auto& t : referenceTurns(c.config, prefix, sessionStart)) expected.push_back(t);
      auto seen = finalized;
      seen.insert(seen.end(), update.tentativeSegments.begin(), update.tentativeSegments.end());
      EXPECT_EQ(sortedTexts(seen), turnTexts(expected));
      EXPECT_EQ(sortedTexts(allSpeakerSegments(timeline, true)), sortedTexts(finalized));
      EXPECT_EQ(sortedTexts(allSpeakerSegments(timeline, false)), sortedTexts(update.tentativeSegments));

      if (block.thenFinalize) {
        timeline.finalize();
        finalized.insert(finalized.end(), update.tentativeSegments.begin(), update.tentativeSegments.end());
        closedSessions = expected;
        session.clear();
        sessionStart = timeline.numFinalizedFrames();
        EXPECT_EQ(timeline.numTentativeFrames(), 0);
        EXPECT_TRUE(allSpeakerSegments(timeline, false).empty());
      }
    }
    EXPECT_EQ(sortedTexts(allSpeakerSegments(timeline, true)), c.finalTurns);
  }
}

TEST(DiarizerTimeline, ActivityIsTheMeanOverActiveFrames) {
  DiarizerTimeline timeline(oneSlot());
  auto update = timeline.addPredictions(std::vector<float>{0.5f, 0.6f, 0.5f, 0.49f, 0.1f}, {});
  ASSERT_EQ(update.finalizedSegments.size(), 1u);
  EXPECT_FLOAT_EQ(update.finalizedSegments[0].activity, 0.55f);

  auto config = with(1, 0, 0, 0, 3);
  DiarizerTimeline merged(config);
  merged.addPredictions(std::vector<float>{0.1f, 0.9f, 0.9f, 0.1f, 0.1f}, std::vector<float>{0.9f, 0.9f});
  update = merged.addPredictions(std::vector<float>{0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {});
  ASSERT_EQ(update.finalizedSegments.size(), 1u);
  EXPECT_FLOAT_EQ(update.finalizedSegments[0].activity, 0.9f);
  EXPECT_TRUE(update.finalizedSegments[0].isFinalized);

  config.activityType = DiarizerActivityType::logits;
  DiarizerTimeline logits(config);
  update = logits.addPredictions(std::vector<float>{0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {});
  ASSERT_EQ(update.finalizedSegments.size(), 1u);
  EXPECT_NEAR(update.finalizedSegments[0].activity, std::log(9.0f), 1e-5f);
}

TEST(DiarizerTimeline, FinalizeMovesTheTrailingTurnAndAdvancesTheCursor) {
  DiarizerTimeline timeline(oneSlot());
  timeline.addPredictions(std::vector<float>{0.1f, 0.1f}, std::vector<float>{0.9f, 0.9f, 0.9f});
  EXPECT_EQ(timeline.numFinalizedFrames(), 2);
  EXPECT_EQ(timeline.numTentativeFrames(), 3);
  EXPECT_FLOAT_EQ(timeline.tentativeProbability(0, 4), 0.9f);
  timeline.finalize();
  EXPECT_EQ(timeline.numFinalizedFrames(), 5);
  const auto speaker = timeline.speakers().at(0);
  EXPECT_EQ(texts(speaker->finalizedSegments()), (std::vector<std::string>{"0:[2,5)"}));
  EXPECT_FALSE(speaker->finalizedSegments()[0].isFinalized);  // moved unchanged
  EXPECT_FLOAT_EQ(timeline.probability(0, 4), 0.9f);
  EXPECT_FLOAT_EQ(timeline.finalizedDuration(), 0.4f);
}

TEST(DiarizerTimeline, StorageAndMisalignedBlocks) {
  // Without stored segments the updates are the same, but no speaker exists.
  auto config = oneSlot();
  config.storeSegments = false;
  DiarizerTimeline bare(config);
  DiarizerTimeline stored(oneSlot());
  const std::vector<float> fin{0.1f, 0.9f, 0.9f, 0.1f, 0.1f};
  const std::vector<float> tent{0.9f, 0.9f};
  EXPECT_EQ(texts(bare.addPredictions(fin, tent).tentativeSegments),
            texts(stored.addPredictions(fin, tent).tentativeSegments));
  EXPECT_TRUE(bare.speakers().empty());
  EXPECT_FALSE(bare.hasSegments());
  EXPECT_TRUE(stored.hasSegments());

  config = oneSlot();
  config.maxStoredFrames = 2;
  DiarizerTimeline two(config);
  two.addPredictions(std::vector<float>{0.1f, 0.2f, 0.3f}, {});
  two.addPredictions(std::vector<float>{0.4f, 0.5f}, {});
  EXPECT_EQ(two.finalizedPredictions(), (std::vector<float>{0.4f, 0.5f}));
  EXPECT_TRUE(std::isnan(two.probability(0, 2)));
  EXPECT_FLOAT_EQ(two.probability(0, 4), 0.5f);
  EXPECT_FLOAT_EQ(two.probability(0, 3), 0.4f);
  EXPECT_TRUE(std::isnan(two.probability(0, 5)));
  EXPECT_TRUE(std::isnan(two.probability(1, 4)));
  EXPECT_TRUE(std::isnan(two.probability(0, -1)));

  config.maxStoredFrames = 0;
  DiarizerTimeline none(config);
  none.addPredictions(std::vector<float>{0.9f, 0.9f, 0.1f}, std::vector<float>{0.2f});
  EXPECT_TRUE(none.finalizedPredictions().empty());
  EXPECT_TRUE(std::isnan(none.probability(0, 0)));
  EXPECT_FLOAT_EQ(none.tentativeProbability(0, 3), 0.2f);
  EXPECT_TRUE(std::isnan(none.tentativeProbability(0, 2)));
  none.finalize();
  EXPECT_TRUE(none.finalizedPredictions().empty());

  DiarizerTimeline four(DiarizerTimelineConfig::defaults(4, 0.08f));
  four.addPredictions(std::vector<float>{0.1f, 0.9f, 0.1f, 0.1f}, std::vector<float>{0.1f, 0.9f, 0.1f, 0.1f});
  const auto before = four.takeSnapshot();
  const auto beforeSpeakers = four.speakers().at(1)->takeSnapshot();
  try {
    four.addPredictions(std::vector<float>(7, 0.9f), {});
    FAIL() << "no error";
  } catch (const DiarizerTimelineError& error) {
    EXPECT_EQ(error.kind(), DiarizerTimelineError::Kind::misalignedFinalizedPredictions);
    EXPECT_STREQ(error.what(), "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
  }
  EXPECT_THROW(four.rebuild(std::vector<float>(4, 0.9f), std::vector<float>(5, 0.9f), false, true),
               DiarizerTimelineError);
  const auto after = four.takeSnapshot();
  EXPECT_EQ(after.finalizedPredictions, before.finalizedPredictions);
  EXPECT_EQ(after.tentativePredictions, before.tentativePredictions);
  EXPECT_EQ(after.numFinalizedFrames, before.numFinalizedFrames);
  EXPECT_EQ(after.scratches, before.scratches);
  EXPECT_EQ(four.speakers().size(), 1u);
  EXPECT_EQ(texts(four.speakers().at(1)->tentativeSegments()), texts(beforeSpeakers.tentativeSegments));
}

TEST(DiarizerTimeline, UnusableConfigurationsAreRefused) {
  EXPECT_THROW(DiarizerTimeline(DiarizerTimelineConfig::defaults(0, 0.08f)), std::invalid_argument);
  auto config = oneSlot();
  config.maxStoredFrames = -1;
  EXPECT_THROW(DiarizerTimeline{config}, std::invalid_argument);
}

TEST(DiarizerTimeline, SlotsUpsertsAndRemoval) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::defaults(4, 0.08f));
  ASSERT_TRUE(timeline.upsertSpeaker("A", 0));
  ASSERT_TRUE(timeline.upsertSpeaker("C", 2));
  const auto b = timeline.upsertSpeaker("B");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->index(), 1);
  EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 1), b);
  EXPECT_EQ(b->name(), std::nullopt);
  EXPECT_TRUE(timeline.upsertSpeaker("D"));
  EXPECT_FALSE(timeline.upsertSpeaker("E"));
  EXPECT_FALSE(timeline.upsertSpeaker("E", 4));
  EXPECT_FALSE(timeline.upsertSpeaker("E", -1));
  EXPECT_EQ(timeline.speakers().size(), 4u);

  EXPECT_FALSE(timeline.removeSpeaker(4, true));
  EXPECT_EQ(timeline.removeSpeaker(1, false), b);
  EXPECT_FALSE(timeline.removeSpeaker(1, true));
  EXPECT_EQ(timeline.upsertSpeaker("F")->index(), 1);

  timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& s) { return s.name() == "A" || s.name() == "F"; });
  EXPECT_EQ(timeline.speakers().size(), 2u);
  timeline.reset(false);
  EXPECT_TRUE(timeline.speakers().empty());
}

TEST(DiarizerTimeline, TransferringTheRunningTurnToAnotherSpeaker) {
  DiarizerTimeline timeline(oneSlot());
  timeline.addPredictions(std::vector<float>{0.9f, 0.1f, 0.9f, 0.9f}, std::vector<float>{0.9f});
  const auto old = timeline.speakers().at(0);
  EXPECT_EQ(texts(old->finalizedSegments()), (std::vector<std::string>{"0:[0,1)"}));
  EXPECT_EQ(texts(old->tentativeSegments()), (std::vector<std::string>{"0:[2,5)"}));

  const auto named = std::make_shared<DiarizerSpeaker>(Uuid::random(), 9, "Ana");
  EXPECT_EQ(timeline.upsertSpeaker(named, 0, true), named);
  EXPECT_EQ(named->index(), 0);
  EXPECT_EQ(texts(named->tentativeSegments()), (std::vector<std::string>{"0:[2,5)"}));
  EXPECT_EQ(texts(old->finalizedSegments()), (std::vector<std::string>{"0:[0,1)"}));
  EXPECT_FALSE(old->tentativeSegmentCount());

  // The run goes on under the new speaker and ends where the model says.
  const auto update = timeline.addPredictions(std::vector<float>{0.9f, 0.1f, 0.1f}, {});
  EXPECT_EQ(texts(update.finalizedSegments), (std::vector<std::string>{"0:[2,5)"}));
  EXPECT_EQ(texts(named->finalizedSegments()), (std::vector<std::string>{"0:[2,5)"}));

  // Without the transfer the slot's run starts afresh.
  DiarizerTimeline fresh(oneSlot());
  fresh.addPredictions(std::vector<float>{0.1f, 0.9f}, {});
  fresh.upsertSpeaker(std::make_shared<DiarizerSpeaker>(), 0, false);
  EXPECT_EQ(texts(fresh.addPredictions(std::vector<float>{0.9f, 0.1f}, {}).finalizedSegments),
            (std::vector<std::string>{"0:[2,3)"}));
}

TEST(DiarizerTimeline, SnapshotsAndRollback) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::defaults(2, 0.08f));
  timeline.upsertSpeaker("A", 0);
  timeline.addPredictions(std::vector<float>{0.9f, 0.1f, 0.1f, 0.1f}, std::vector<float>{0.9f, 0.1f});
  const auto snapshot = timeline.takeSnapshot();
  const auto a = timeline.speakers().at(0);

  timeline.addPredictions(std::vector<float>{0.1f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f}, {});
  timeline.upsertSpeaker("A2", 0);
  ASSERT_TRUE(timeline.speakers().contains(1));

  // Keeping speakers: the later speaker stays and names stay as they are now.
  timeline.rollback(snapshot, true);
  EXPECT_EQ(timeline.numFinalizedFrames(), 2);
  EXPECT_EQ(timeline.tentativePredictions(), snapshot.tentativePredictions);
  EXPECT_TRUE(timeline.speakers().contains(1));
  EXPECT_EQ(a->name(), "A2");
  EXPECT_EQ(texts(a->finalizedSegments()), texts(snapshot.speakers.at(0).finalizedSegments));

  timeline.addPredictions(std::vector<float>{0.1f, 0.9f, 0.1f, 0.1f}, {});
  timeline.rollback(snapshot, false);
  EXPECT_FALSE(timeline.speakers().contains(1));
  EXPECT_EQ(a->name(), "A");

  // The builder state came back too: the same block gives the same turns.
  const std::vector<float> next{0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
  const auto first = texts(timeline.addPredictions(next, {}).finalizedSegments);
  timeline.rollback(snapshot, false);
  EXPECT_EQ(texts(timeline.addPredictions(next, {}).finalizedSegments), first);

  const DiarizerTimeline restored(DiarizerTimeline::ConfiguredSnapshot{timeline.config(), snapshot});
  EXPECT_EQ(restored.numFinalizedFrames(), 2);
  ASSERT_EQ(restored.speakers().size(), 1u);
  EXPECT_NE(restored.speakers().at(0)->id(), a->id());
  EXPECT_EQ(restored.speakers().at(0)->name(), "A");
  auto bare = timeline.config();
  bare.storeSegments = false;
  EXPECT_TRUE(DiarizerTimeline(snapshot, bare).speakers().empty());
}

TEST(DiarizerTimeline, RebuildAndRebuildingConstructors) {
  const std::vector<float> values{0.1f, 0.9f, 0.9f, 0.1f, 0.9f};
  DiarizerTimeline timeline(oneSlot());
  timeline.upsertSpeaker("kept", 0);
  const auto update = timeline.rebuild(values, {}, true, false);
  EXPECT_EQ(texts(update.finalizedSegments), (std::vector<std::string>{"0:[1,3)"}));
  EXPECT_EQ(texts(update.tentativeSegments), (std::vector<std::string>{"0:[4,5)"}));
  EXPECT_EQ(update.chunkResult.finalizedFrameCount, 5);
  EXPECT_EQ(timeline.speakers().at(0)->name(), "kept");

  const DiarizerTimeline complete(values, oneSlot(), true);
  EXPECT_EQ(complete.numFinalizedFrames(), 5);
  EXPECT_EQ(sortedTexts(allSpeakerSegments(complete, true)), (std::vector<std::string>{"0:[1,3)", "0:[4,5)"}));
  EXPECT_THROW(DiarizerTimeline(std::vector<float>(3), DiarizerTimelineConfig::defaults(2, 0.08f), true),
               DiarizerTimelineError);
}

// Random matrices fed block by block, then finalized, give the turns of one
// rebuild of the whole matrix, and both give the model's turns; tentative
// parts of the intermediate blocks are noise the timeline must forget.
TEST(DiarizerTimeline, StreamedBlocksEqualOneRebuild) {
  std::mt19937 random(20240611);
  const std::vector<float> levels{0.05f, 0.3f, 0.5f, 0.6f, 0.95f};
  for (int trial = 0; trial < 3000; ++trial) {
    std::uniform_int_distribution<int> pick(0, 3);
    const int slotCount = 1 + pick(random) % 3;
    const int onPad = pick(random) % 3;
    const int offPad = pick(random) % 3;
    const int minOn = pick(random);
    const int minOff = pick(random);
    const auto config = with(slotCount, onPad, offPad, minOn, minOff);
    const std::int64_t slots = config.numSpeakers;
    const int frames = std::uniform_int_distribution<int>(0, 40)(random);
    std::vector<float> values(static_cast<std::size_t>(frames * slots));
    for (auto& v : values) {
      v = pick(random) == 0 ? std::uniform_real_distribution<float>(0, 1)(random)
                            : levels[std::uniform_int_distribution<std::size_t>(0, levels.size() - 1)(random)];
    }
    const auto noise = [&](int rows) {
      std::vector<float> out(static_cast<std::size_t>(rows * slots));
      for (auto& v : out) v = levels[std::uniform_int_distribution<std::size_t>(0, levels.size() - 1)(random)];
      return out;
    };

    DiarizerTimeline streamed(config);
    int at = 0;
    while (at < frames) {
      const int size = std::min(frames - at, std::uniform_int_distribution<int>(0, 9)(random));
      const auto first = values.begin() + at * slots;
      const std::vector<float> block(first, first + size * slots);
      at += size;
      if (at == frames) {
        streamed.addPredictions(block, {});
      } else {
        streamed.addPredictions(block, noise(std::uniform_int_distribution<int>(0, 4)(random)));
      }
    }
    streamed.addPredictions({}, {});
    streamed.finalize();
    const DiarizerTimeline whole(values, config, true);

    const auto got = sortedTexts(allSpeakerSegments(streamed, true));
    ASSERT_EQ(got, sortedTexts(allSpeakerSegments(whole, true))) << "trial " << trial;
    ASSERT_EQ(got, turnTexts(referenceTurns(config, values))) << "trial " << trial;
    ASSERT_EQ(streamed.numFinalizedFrames(), frames);
    ASSERT_EQ(streamed.finalizedPredictions(), values);
  }
}

TEST(DiarizerTimeline, ReadersSeeConsistentStateWhileAWriterAdds) {
  constexpr int kBlocks = 400;
  auto timeline = std::make_shared<DiarizerTimeline>(DiarizerTimelineConfig::defaults(2, 0.08f));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::int64_t lastCursor = 0;
      while (!done.load()) {
        const auto snapshot = timeline->takeSnapshot();
        if (static_cast<std::int64_t>(snapshot.finalizedPredictions.size()) != snapshot.numFinalizedFrames * 2) {
          ++failures;
        }
        if (snapshot.numFinalizedFrames < lastCursor) ++failures;
        lastCursor = snapshot.numFinalizedFrames;
        for (const auto& [slot, speaker] : timeline->speakers()) {
          for (const auto& segment : speaker->finalizedSegments()) {
            if (segment.speakerIndex != slot || segment.endFrame <= segment.startFrame) ++failures;
          }
          (void)speaker->tentativeSegments();
          (void)speaker->description();
        }
        (void)timeline->hasSegments();
      }
    });
  }
  for (int i = 0; i < kBlocks; ++i) {
    const float a = (i / 3) % 2 ? 0.9f : 0.1f;
    const float b = (i / 5) % 2 ? 0.9f : 0.1f;
    timeline->addPredictions(std::vector<float>{a, b, a, b}, std::vector<float>{b, a});
  }
  timeline->finalize();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(timeline->numFinalizedFrames(), kBlocks * 2 + 1);
}

}  // namespace
}  // namespace kestrelvox
