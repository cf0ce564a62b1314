#include "kestrelvox/asr/parakeet/audio_buffer.h"

#include <gtest/gtest.h>

#include <numeric>

namespace kestrelvox {
namespace {

std::vector<float> ramp(float from, int n) {
  std::vector<float> values(static_cast<std::size_t>(n));
  std::iota(values.begin(), values.end(), from);
  return values;
}

TEST(AudioBufferTest, NewBufferIsEmpty) {
  AudioBuffer buffer(8);
  EXPECT_EQ(buffer.availableSamples(), 0);
  EXPECT_EQ(buffer.getChunk(1), std::nullopt);
  EXPECT_EQ(buffer.getChunkWithPartial(4, true), std::nullopt);
  EXPECT_TRUE(buffer.peekAvailable().empty());
  EXPECT_EQ(buffer.utilization(), 0.0f);
}

TEST(AudioBufferTest, SamplesWrappingAroundTheRingComeOutInArrivalOrder) {
  AudioBuffer buffer(8);
  buffer.append(ramp(0, 6));
  EXPECT_EQ(buffer.getChunk(5), ramp(0, 5));
  buffer.append(ramp(6, 6));  // writes 2 at the end of the ring and 4 at its start
  EXPECT_EQ(buffer.availableSamples(), 7);
  EXPECT_FLOAT_EQ(buffer.utilization(), 7.0f / 8.0f);
  EXPECT_EQ(buffer.peekAvailable(), ramp(5, 7));
  EXPECT_EQ(buffer.getChunk(8), std::nullopt);
  EXPECT_EQ(buffer.getChunk(3), ramp(5, 3));
  EXPECT_EQ(buffer.getChunkWithPartial(10, false), std::nullopt);
  EXPECT_EQ(buffer.getChunkWithPartial(10, true), ramp(8, 4));
  EXPECT_EQ(buffer.availableSamples(), 0);
}

TEST(AudioBufferTest, SamplesThatDoNotFitAreRefusedWithoutTouchingTheUnreadOnes) {
  AudioBuffer buffer(4);
  buffer.append(ramp(0, 3));
  try {
    buffer.append(ramp(3, 2));
    FAIL() << "overflow accepted";
  } catch (const AudioBufferError& error) {
    EXPECT_EQ(error.kind(), AudioBufferError::Kind::bufferOverflow);
    EXPECT_STREQ(error.what(), "Audio buffer overflow: 2 samples do not fit into 1 free samples");
  }
  EXPECT_EQ(buffer.peekAvailable(), ramp(0, 3));
  buffer.append(ramp(3, 1));
  EXPECT_FLOAT_EQ(buffer.utilization(), 1.0f);
  buffer.clear();
  EXPECT_EQ(buffer.availableSamples(), 0);
  buffer.append(ramp(10, 4));
  EXPECT_EQ(buffer.getChunk(4), ramp(10, 4));
}

}  // namespace
}  // namespace kestrelvox
