#include "kestrelvox/asr/streaming/streaming_asr_utils.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

#include "test_support/audio/audio_generators.h"

namespace kestrelvox {
namespace {

std::vector<float> ramp(std::size_t count) {
  std::vector<float> samples(count);
  std::iota(samples.begin(), samples.end(), 1.0f);
  return samples;
}

TEST(StreamingAsrUtils, FlushProcessesEveryCompleteChunkThenThePaddedRest) {
  struct Case {
    std::size_t pending;
    std::vector<std::size_t> realSamplesPerChunk;
  };
  // 3000 samples: the complete chunk and then the 440 beyond it, padded; none
  // of the buffered audio is dropped.
  const std::vector<Case> cases = {{0, {}}, {1000, {1000}}, {2560, {2560}}, {3000, {2560, 440}}, {5120, {2560, 2560}}};
  for (const Case& c : cases) {
    std::vector<float> buffer = ramp(c.pending);
    std::vector<std::vector<float>> chunks;
    const bool processed = StreamingAsrUtils::processRemainingAudio(
        buffer, 2560, [&](std::span<const float> chunk) { chunks.emplace_back(chunk.begin(), chunk.end()); });
    EXPECT_EQ(processed, c.pending > 0) << c.pending;
    EXPECT_TRUE(buffer.empty()) << c.pending;
    ASSERT_EQ(chunks.size(), c.realSamplesPerChunk.size()) << c.pending;
    float next = 1.0f;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      ASSERT_EQ(chunks[i].size(), 2560u);
      for (std::size_t k = 0; k < 2560; ++k) {
        const float expected = k < c.realSamplesPerChunk[i] ? next++ : 0.0f;
        ASSERT_EQ(chunks[i][k], expected) << c.pending << " chunk " << i << " sample " << k;
      }
    }
  }
  std::vector<float> buffer(10);
  EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(buffer, 0, [](std::span<const float>) {}),
               std::invalid_argument);
}

TEST(StreamingAsrUtils, AFailedChunkStaysAtTheHeadForARetry) {
  std::vector<float> buffer = ramp(3000);
  int calls = 0;
  const auto failSecond = [&](std::span<const float>) {
    if (++calls == 2) throw std::runtime_error("model failed");
  };
  EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(buffer, 2560, failSecond), std::runtime_error);
  // The complete chunk went through; the rest is kept, already padded.
  ASSERT_EQ(buffer.size(), 2560u);
  EXPECT_EQ(buffer[0], 2561.0f);
  EXPECT_EQ(buffer[439], 3000.0f);
  EXPECT_EQ(buffer[440], 0.0f);

  std::vector<float> retried;
  EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(
      buffer, 2560, [&](std::span<const float> chunk) { retried.assign(chunk.begin(), chunk.end()); }));
  EXPECT_EQ(retried.size(), 2560u);
  EXPECT_EQ(retried[0], 2561.0f);
  EXPECT_TRUE(buffer.empty());

  std::vector<float> whole = ramp(3000);
  EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(
                   whole, 2560, [](std::span<const float>) { throw std::runtime_error("model failed"); }),
               std::runtime_error);
  EXPECT_EQ(whole, ramp(3000));
}

TEST(StreamingAsrUtils, AppendsBuffersInTheRecognizersFormat) {
  const AudioConverter converter;
  std::vector<float> pending = {0.5f};
  const std::vector<float> tone = test_support::audio::sine(440, 16000, 1600);
  StreamingAsrUtils::appendAudio(test_support::audio::makeFloatBuffer({tone}, 16000), converter, pending);
  ASSERT_EQ(pending.size(), 1601u);
  EXPECT_EQ(pending[0], 0.5f);
  EXPECT_TRUE(std::equal(tone.begin(), tone.end(), pending.begin() + 1));

  // 0.1 s at 48 kHz in stereo arrives as 0.1 s at 16 kHz.
  const std::vector<float> loud = test_support::audio::sine(440, 48000, 4800);
  StreamingAsrUtils::appendAudio(test_support::audio::makeFloatBuffer({loud, loud}, 48000), converter, pending);
  EXPECT_NEAR(static_cast<double>(pending.size()), 3201.0, 2.0);
}

}  // namespace
}  // namespace kestrelvox
