#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <limits>
#include <optional>

#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/vad/vad_manager.h"
#include "test_support/vad/synthetic_silero_vad.h"

namespace kestrelvox {
namespace {

using test_support::vad::SyntheticSileroVad;
using Kind = VadStreamEvent::Kind;

struct Chunk {
  float value;
  std::size_t length = 4096;
};

struct StepEvent {
  std::size_t step;
  VadStreamEvent event;
  bool operator==(const StepEvent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const StepEvent& e) {
  os << "step " << e.step << (e.event.isStart() ? " start " : " end ") << e.event.sampleIndex;
  if (e.event.time) os << " @" << *e.event.time;
  return os;
}

std::vector<StepEvent> stream(VadManager& manager, const std::vector<Chunk>& chunks, bool seconds = false,
                              int resolution = 1, VadStreamState* finalState = nullptr) {
  std::vector<StepEvent> events;
  VadStreamState state = manager.makeStreamState();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::vector<float> samples(chunks[i].length, chunks[i].value);
    VadStreamResult result = manager.processStreamingChunk(samples, state, VadSegmentationConfig(), seconds, resolution);
    EXPECT_EQ(result.probability, chunks[i].value);
    if (result.event) events.push_back({i, *result.event});
    state = result.state;
  }
  if (finalState != nullptr) *finalState = state;
  return events;
}

std::vector<Chunk> run(std::initializer_list<std::pair<int, float>> list) {
  std::vector<Chunk> out;
  for (const auto& [count, value] : list) out.insert(out.end(), static_cast<std::size_t>(count), Chunk{value});
  return out;
}

TEST(VadStreaming, ReportsSpeechStartsAndEnds) {
  SyntheticSileroVad vad;
  VadManager manager(VadConfig::defaultConfig(), vad.model());
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    bool seconds;
    int resolution;
    std::vector<StepEvent> expected;
  };
  const std::vector<Case> cases = {
      {"first chunk starts at 0", run({{1, 0.9f}}), false, 1, {{0, {Kind::speechStart, 0, std::nullopt}}}},
      {"third chunk, tenths", run({{2, 0.1f}, {1, 0.9f}}), true, 1, {{2, {Kind::speechStart, 6592, 0.4}}}},
      {"third chunk, thousandths", run({{2, 0.1f}, {1, 0.9f}}), true, 3, {{2, {Kind::speechStart, 6592, 0.412}}}},
      {"end once the silence lasts",
       run({{4, 0.9f}, {6, 0.1f}}),
       true,
       2,
       {{0, {Kind::speechStart, 0, 0.0}}, {7, {Kind::speechEnd, 17984, 1.12}}}},
      {"between thresholds keeps the timer",
       run({{1, 0.9f}, {1, 0.1f}, {1, 0.8f}, {2, 0.1f}}),
       false,
       1,
       {{0, {Kind::speechStart, 0, std::nullopt}}, {4, {Kind::speechEnd, 5696, std::nullopt}}}},
      {"speech clears the timer",
       run({{1, 0.9f}, {1, 0.1f}, {1, 0.9f}, {4, 0.1f}}),
       false,
       1,
       {{0, {Kind::speechStart, 0, std::nullopt}}, {6, {Kind::speechEnd, 13888, std::nullopt}}}},
      {"silence and in-between chunks while idle", run({{3, 0.1f}, {3, 0.8f}}), false, 1, {}},
      {"halves round away from zero", {{0.1f, 9600}, {0.9f}}, true, 0, {{1, {Kind::speechStart, 8000, 1.0}}}},
      {"positions subtract the chunk's own length", {{0.1f}, {0.9f, 1000}}, false, 1,
       {{1, {Kind::speechStart, 2496, std::nullopt}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream(manager, c.chunks, c.seconds, c.resolution), c.expected) << c.name;
  }
}

TEST(VadStreaming, ShortChunksAdvanceByTheirOwnLength) {
  SyntheticSileroVad vad;
  VadManager manager(VadConfig::defaultConfig(), vad.model());
  VadStreamState state;
  stream(manager, {{0.1f}, {0.9f, 1000}}, false, 1, &state);
  EXPECT_EQ(state.processedSamples, 5096);
  EXPECT_TRUE(state.triggered);
  EXPECT_EQ(state.modelState.hiddenState[0], 2.0f);
}

TEST(VadStreaming, StatesNoStepCouldHaveGivenAreRefused) {
  SyntheticSileroVad vad;
  VadManager manager(VadConfig::defaultConfig(), vad.model());
  const std::vector<float> silence(4096, 0.1f);
  const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  const std::pair<std::int64_t, std::optional<std::int64_t>> states[] = {
      {-1, std::nullopt},
      {largest, std::nullopt},
      {8192, std::numeric_limits<std::int64_t>::min()},
      {8192, -1},
      {8192, 8193},
  };
  for (const auto& [processed, tempEnd] : states) {
    VadStreamState state;
    state.processedSamples = processed;
    state.tempEndSample = tempEnd;
    state.triggered = true;
    EXPECT_THROW(manager.processStreamingChunk(silence, state), std::invalid_argument) << processed;
  }
  EXPECT_EQ(vad.program().callCount(), 0);
}

TEST(VadStreaming, AFailedStepLeavesTheStateValidForARetry) {
  SyntheticSileroVad vad;
  VadManager manager(VadConfig::defaultConfig(), vad.model());
  VadManager withoutModel(VadManager::skipModelLoading);
  const std::vector<float> speech(4096, 0.9f), silence(4096, 0.1f);

  VadStreamState state = manager.processStreamingChunk(speech, manager.makeStreamState()).state;
  state = manager.processStreamingChunk(silence, state).state;
  const VadStreamState before = state;
  EXPECT_THROW(withoutModel.processStreamingChunk(speech, state), VadError);
  vad.program().failOnCall(3, "engine stalled");
  EXPECT_THROW(manager.processStreamingChunk(speech, state), VadError);
  EXPECT_EQ(state, before);

  // Continues exactly as a stream that never saw the failed chunks.
  for (int i = 0; i < 2; ++i) state = manager.processStreamingChunk(silence, state).state;
  const VadStreamResult retried = manager.processStreamingChunk(silence, state);

  VadStreamState clean;
  stream(manager, run({{1, 0.9f}, {3, 0.1f}}), false, 1, &clean);
  const VadStreamResult expected = manager.processStreamingChunk(silence, clean);
  EXPECT_EQ(retried.state, expected.state);
  EXPECT_EQ(retried.event, expected.event);
  ASSERT_TRUE(retried.event);
  EXPECT_EQ(retried.event->sampleIndex, 4096 + 1600);  // where the first silent chunk began
}

TEST(VadStreaming, EventTimesAreNeverNanOrInfinite) {
  SyntheticSileroVad vad;
  VadManager manager(VadConfig::defaultConfig(), vad.model());
  const std::vector<float> speech(4096, 0.9f);
  for (int resolution : {309, 400, -324, -400, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()}) {
    EXPECT_THROW(manager.processStreamingChunk(speech, manager.makeStreamState(), VadSegmentationConfig(), true,
                                               resolution),
                 std::invalid_argument)
        << resolution;
  }
  EXPECT_EQ(vad.program().callCount(), 0);
  // Without seconds the resolution is not used.
  EXPECT_NO_THROW(manager.processStreamingChunk(speech, manager.makeStreamState(), VadSegmentationConfig(), false, 400));

  // Extreme but valid resolutions give finite times.
  VadStreamState state;
  state.processedSamples = 16000 * 100;
  for (int resolution : {308, -308, 300}) {
    const VadStreamResult result =
        manager.processStreamingChunk(speech, state, VadSegmentationConfig(), true, resolution);
    ASSERT_TRUE(result.event);
    ASSERT_TRUE(result.event->time);
    EXPECT_TRUE(std::isfinite(*result.event->time)) << resolution;
  }
}

TEST(VadStreaming, AgreesWithSegmentationOnWellSeparatedSpeech) {
  const std::vector<float> samples = AudioConverter().resampleAudioFile(KV_VAD_SPEECH_WAV);
  // The synthetic model reads loudness; the gain makes spoken chunks speech
  // and the silence between phrases reads 0.
  SyntheticSileroVad vad;
  vad.setGain(40.0f);
  VadManager manager(VadConfig::defaultConfig(), vad.model());

  const std::vector<VadSegment> segments = manager.segmentSpeech(samples, VadSegmentationConfig());
  ASSERT_EQ(segments.size(), 2u);

  // Each phrase's audible samples lie inside its segment.
  std::vector<std::size_t> audible;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > 0.01f) audible.push_back(i);
  }
  ASSERT_FALSE(audible.empty());
  std::size_t split = 0;  // first audible sample of the second phrase
  for (std::size_t k = 1; k < audible.size(); ++k) {
    if (audible[k] - audible[k - 1] > 16000) split = k;
  }
  ASSERT_GT(split, 0u);
  const auto inside = [](const VadSegment& segment, std::size_t first, std::size_t last) {
    return segment.startSample(16000) <= static_cast<std::int64_t>(first) &&
           segment.endSample(16000) > static_cast<std::int64_t>(last);
  };
  EXPECT_TRUE(inside(segments[0], audible.front(), audible[split - 1]));
  EXPECT_TRUE(inside(segments[1], audible[split], audible.back()));

  std::vector<std::int64_t> expected;
  for (const VadSegment& segment : segments) {
    expected.push_back(segment.startSample(16000));
    expected.push_back(segment.endSample(16000));
  }
  std::vector<std::int64_t> events;
  VadStreamState state = manager.makeStreamState();
  for (std::size_t at = 0; at < samples.size(); at += 4096) {
    const std::size_t length = std::min<std::size_t>(4096, samples.size() - at);
    const VadStreamResult result =
        manager.processStreamingChunk(std::span<const float>(samples).subspan(at, length), state);
    if (result.event) {
      EXPECT_EQ(result.event->isStart(), events.size() % 2 == 0);
      events.push_back(result.event->sampleIndex);
    }
    state = result.state;
  }
  EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace kestrelvox
