#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "kestrelvox/asr/parakeet/chunk_processor.h"
#include "test_support/parakeet/synthetic_parakeet.h"

namespace kestrelvox {

namespace {

using Decision = ChunkProcessor::ChunkStartDecision;

using test_support::parakeet::processorOver;

// A 250 Hz sine: whole periods in every 2560-sample probe, so every probe of
// the steady part scores the same.
std::vector<float> tone(std::size_t count, float amplitude = 0.5f) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] =
        amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 250.0 * static_cast<double>(i) / 16000.0));
  }
  return samples;
}

void scale(std::vector<float>& samples, std::int64_t begin, std::int64_t end, float factor) {
  for (std::int64_t i = begin; i < end; ++i) samples[static_cast<std::size_t>(i)] *= factor;
}

// The probe of a candidate start p covers [p - 1280, p + 1280).
void quietAround(std::vector<float>& samples, std::int64_t position, float factor = 0.0f) {
  scale(samples, position - 1280, position + 1280, factor);
}

std::vector<std::int64_t> startsOf(const std::vector<Decision>& decisions) {
  std::vector<std::int64_t> starts;
  for (const Decision& d : decisions) starts.push_back(d.start);
  return starts;
}

class FailingSource final : public AudioSampleSource {
 public:
  std::int64_t sampleCount() const override { return 600000; }
  void copySamples(float*, std::int64_t, std::int64_t) const override { throw std::runtime_error("source gone"); }
};

TEST(ChunkLayout, WindowStrideAndWarmupPrefix) {
  const ChunkProcessor processor = processorOver({}, 3);
  struct Case {
    bool melContext;
    std::optional<AsrModelVersion> version;
    ChunkProcessor::ChunkLayout layout;
  } cases[] = {
      {false, AsrModelVersion::v3, {239360, 207360, 0, 3840}},
      {true, AsrModelVersion::v3, {238080, 206080, 1280, 0}},
      {false, AsrModelVersion::v2, {239360, 207360, 0, 0}},
      {false, std::nullopt, {239360, 207360, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(processor.chunkLayout(c.melContext, c.version), c.layout);

  // The overlap never exceeds half a window and the stride is whole frames.
  EXPECT_EQ(processor.strideSamples(12800), 6400);
  ChunkProcessor wide = processor;
  wide.overlapSeconds = 2.05;
  EXPECT_EQ(wide.strideSamples(239360), 207360);
  wide.overlapSeconds = std::nan("");
  EXPECT_EQ(wide.strideSamples(239360), 239360);
}

TEST(ChunkLayout, ShortAudioHasOneStart) {
  const ChunkProcessor processor = processorOver(tone(207360));
  const std::vector<Decision> single{{0, false}};
  EXPECT_EQ(processor.regularChunkStarts(207360), single);
  EXPECT_EQ(processor.silenceAlignedChunkStarts(239360, 207360, true), single);
}

TEST(ChunkLayout, SilenceAlignedStarts) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::vector<std::int64_t> starts;
  };
  std::vector<Case> cases;
  // No quiet spot anywhere: the grid positions.
  cases.push_back({"steady tone", tone(600000), {0, 207360, 414720}});
  // Every candidate scores 0: the first of each wide search, 50 frames early.
  cases.push_back({"digital silence", std::vector<float>(600000, 0.0f), {0, 143360, 350720}});
  {
    // A pause 1 s before the grid position beats louder spots; of two equally
    // quiet pauses the earlier wins.
    auto samples = tone(600000);
    quietAround(samples, 192000);
    quietAround(samples, 200960);
    cases.push_back({"earlier of two pauses", std::move(samples), {0, 192000, 414720}});
  }
  {
    // A pause past prev + chunk - 7680 would leave too little overlap.
    auto samples = tone(600000);
    quietAround(samples, 235520);
    cases.push_back({"pause beyond the overlap limit", std::move(samples), {0, 207360, 414720}});
  }
  {
    // Only a quarter of the energy: too loud for the wide search, quiet
    // enough for the narrow one.
    auto samples = tone(600000);
    quietAround(samples, 211200, 0.5f);
    cases.push_back({"narrow search", std::move(samples), {0, 211200, 414720}});
  }
  for (Case& c : cases) {
    const ChunkProcessor processor = processorOver(std::move(c.samples));
    const auto starts = processor.silenceAlignedChunkStarts(239360, 207360, false);
    EXPECT_EQ(startsOf(starts), c.starts) << c.name;
    for (const Decision& d : starts) EXPECT_FALSE(d.useWarmupPrefix) << c.name;
  }
  EXPECT_EQ(startsOf(processorOver(tone(600000)).regularChunkStarts(207360)),
            (std::vector<std::int64_t>{0, 207360, 414720}));
}

TEST(ChunkLayout, WarmupPrefixAtPausesFollowedBySound) {
  // The pause at 192000 is followed by sound 1280 samples later.
  auto shortAudio = tone(400000);
  quietAround(shortAudio, 192000);
  auto longAudio = tone(600000);
  quietAround(longAudio, 192000);

  // The seam after the pause would end in sound: it stays at the pause with a
  // warm-up prefix when that seam lies past the end of the audio...
  EXPECT_EQ(processorOver(shortAudio, 3).silenceAlignedChunkStarts(239360, 207360, true),
            (std::vector<Decision>{{0, false}, {192000, true}}));
  // ...and moves to the grid position when both the grid position and that
  // seam are loud.
  EXPECT_EQ(processorOver(longAudio, 3).silenceAlignedChunkStarts(239360, 207360, true),
            (std::vector<Decision>{{0, false}, {207360, false}, {414720, false}}));

  const ChunkProcessor processor = processorOver(shortAudio);
  EXPECT_TRUE(processor.shouldUseWarmupPrefix(192000));
  EXPECT_TRUE(processor.shouldUseWarmupPrefix(100));
  EXPECT_FALSE(processorOver(std::vector<float>(100000, 0.0f)).shouldUseWarmupPrefix(0));
  // Less than 0.2 s of quiet before the end of the audio.
  EXPECT_TRUE(processorOver(std::vector<float>(100000, 0.0f)).shouldUseWarmupPrefix(97000));
}

TEST(ChunkLayout, SpeechEndCutsWholeQuietFramesFromTheEnd) {
  auto trailing = tone(300000);
  scale(trailing, 300000 - 48000, 300000, 0.0f);
  EXPECT_EQ(processorOver(trailing).speechEndSamples(), 300000 - 47360);
  EXPECT_EQ(processorOver(std::vector<float>(300000, 0.0f)).speechEndSamples(), 300000);
  EXPECT_EQ(processorOver(tone(300000)).speechEndSamples(), 300000);
  // Quiet, not silent: below the speech threshold still counts as silence.
  auto faint = tone(300000);
  scale(faint, 200000, 300000, 0.0005f);
  EXPECT_EQ(processorOver(faint).speechEndSamples(), 200160);
  EXPECT_EQ(processorOver({}).speechEndSamples(), 0);
}

// Once the frame energies are measured the search decides from them, also
// where its frames straddle the table's (lengths that are not whole frames)
// and near the threshold.
TEST(ChunkLayout, SpeechEndFromMeasuredEnergiesIsTheProbesOwn) {
  for (std::size_t length : {256000u, 300000u, 300077u}) {
    for (float tail : {0.0f, 0.0003f, 0.00049f, 0.0005f, 0.0006f}) {
      auto samples = tone(length);
      std::fill(samples.begin() + 200000, samples.end(), tail);
      const ChunkProcessor processor = processorOver(samples);
      ChunkProcessor::FrameEnergies energies(processor);
      energies.sum(0);
      EXPECT_EQ(processor.speechEndSamples(energies), processor.speechEndSamples()) << length << " " << tail;
    }
  }
}

TEST(ChunkLayout, BoundaryEnergyIsTheMeanSquareClippedToTheAudio) {
  const ChunkProcessor processor = processorOver(std::vector<float>(10000, 0.5f));
  EXPECT_FLOAT_EQ(processor.boundaryEnergyScore(5000, 1280), 0.25f);
  EXPECT_FLOAT_EQ(processor.boundaryEnergyScore(9999, 5000), 0.25f);
  EXPECT_EQ(processor.boundaryEnergyScore(20000, 1280), 0.0f);
}

TEST(ChunkLayout, ReadErrorsPropagate) {
  const ChunkProcessor processor{.sampleSource = std::make_shared<FailingSource>(), .totalSamples = 600000};
  EXPECT_THROW(processor.speechEndSamples(), std::runtime_error);
  EXPECT_THROW(processor.silenceAlignedChunkStarts(239360, 207360, false), std::runtime_error);
  EXPECT_THROW(processor.shouldUseWarmupPrefix(0), std::runtime_error);
  EXPECT_THROW(processor.boundaryEnergyScore(0, 1280), std::runtime_error);
}

// ---- The window schedule ----

ChunkProcessor silentProcessor(std::int64_t total) {
  return ChunkProcessor{.sampleSource = std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}),
                        .totalSamples = total};
}

TEST(WindowPlan, LastWindowReachesBackOverItsPredecessor) {
  const ChunkProcessor processor = silentProcessor(300000);
  const auto layout = processor.chunkLayout(false, AsrModelVersion::v3);
  const auto plans = processor.planWindows(layout, {{0, false}, {207360, false}}, 300000, true);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0], (ChunkProcessor::WindowPlan{.index = 0,
                                                  .start = 0,
                                                  .prefix = 0,
                                                  .nominalEnd = 239360,
                                                  .readStart = 0,
                                                  .readEnd = 239360,
                                                  .globalStart = 0}));
  EXPECT_EQ(plans[1], (ChunkProcessor::WindowPlan{.index = 1,
                                                  .start = 207360,
                                                  .prefix = 145920,
                                                  .nominalEnd = 300800,
                                                  .readStart = 61440,
                                                  .readEnd = 300000,
                                                  .globalStart = 61440,
                                                  .isLastChunk = true,
                                                  .emitTokensAfterGlobalFrame = 162}));
}

TEST(WindowPlan, MelContextWindowsReadOneFrameBeforeTheirStart) {
  const ChunkProcessor processor = silentProcessor(600000);
  const auto layout = processor.chunkLayout(true, AsrModelVersion::v2);
  const auto plans = processor.planWindows(layout, processor.regularChunkStarts(layout.strideSamples), 600000, false);
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_EQ(plans[0].contextSamples, 0);
  EXPECT_EQ(plans[1].readStart, 204800);
  EXPECT_EQ(plans[1].readEnd, 444160);
  EXPECT_EQ(plans[1].contextSamples, 1280);
  EXPECT_EQ(plans[1].globalStart / 1280, 161);
  EXPECT_EQ(plans[1].emitTokensAfterGlobalFrame, std::nullopt);
  // Without trimming the last window is cut at the end of the audio only.
  EXPECT_TRUE(plans[2].isLastChunk);
  EXPECT_EQ(plans[2].readEnd, 600000);
}

// A recording that ends in silence: the window that reaches the end of speech
// is the last one, so the decoder flushes its final token, and no window of
// trailing silence follows it.
TEST(WindowPlan, WindowReachingTheEndOfSpeechIsTheLast) {
  const ChunkProcessor processor = silentProcessor(400000);
  const auto layout = processor.chunkLayout(false, AsrModelVersion::v3);
  const auto plans = processor.planWindows(layout, {{0, false}, {207360, false}}, 300000, true);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_FALSE(plans[0].isLastChunk);
  EXPECT_TRUE(plans[1].isLastChunk);
  EXPECT_EQ(plans[1].readStart, 61440);
  EXPECT_EQ(plans[1].readEnd, 300000);

  // Speech over within the first window: one window, read up to the end of speech.
  const auto single = silentProcessor(320000).planWindows(layout, {{0, false}, {207360, false}}, 48000, true);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_TRUE(single[0].isLastChunk);
  EXPECT_EQ(single[0].readEnd, 48000);

  EXPECT_TRUE(processor.isFinalWindow(300000, 300000, true));
  EXPECT_FALSE(processor.isFinalWindow(300000, 300000, false));
  EXPECT_TRUE(processor.isFinalWindow(400000, 300000, false));
}

TEST(WindowPlan, StartsPastTheListFollowTheStride) {
  const ChunkProcessor processor = silentProcessor(700000);
  const auto layout = processor.chunkLayout(false, AsrModelVersion::v2);
  const auto plans = processor.planWindows(layout, {{0, false}}, 700000, false);
  ASSERT_EQ(plans.size(), 4u);
  EXPECT_EQ(plans[3].start, 3 * 207360);
  EXPECT_TRUE(plans[3].isLastChunk);
}

}  // namespace

}  // namespace kestrelvox
