#include "platform/audio/sample_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace platform::audio {
namespace {

SampleBuffer interleavedInt16(std::vector<std::int16_t> samples, std::uint32_t channels) {
  SampleBuffer buffer;
  buffer.formatDescription = StreamDescription{AudioCommonFormat::pcmInt16, 48000, channels, true};
  buffer.numSamples = static_cast<std::int64_t>(samples.size() / channels);
  buffer.data.resize(samples.size() * 2);
  std::memcpy(buffer.data.data(), samples.data(), buffer.data.size());
  return buffer;
}

TEST(SampleBufferTest, CopiesFramesInTheirOwnLayout) {
  const auto sample = interleavedInt16({1, -1, 2, -2, 3, -3}, 2);
  auto pcm = PCMBuffer::make(*sample.formatDescription->makeFormat(), 3);
  ASSERT_EQ(copyPCMData(sample, 1, 2, *pcm), kSampleBufferNoError);
  const std::int16_t* data = pcm->int16ChannelData()[0];
  EXPECT_EQ((std::vector<std::int16_t>(data, data + 4)), (std::vector<std::int16_t>{2, -2, 3, -3}));
  pcm->setFrameLength(2);
  float right[2];
  pcm->copyChannelAsFloat(1, right, 2);
  EXPECT_FLOAT_EQ(right[0], -2.0f / 32768.0f);

  SampleBuffer planar;
  planar.formatDescription = StreamDescription{AudioCommonFormat::pcmFloat32, 16000, 2, false};
  planar.numSamples = 2;
  const float values[] = {0.1f, 0.2f, -0.1f, -0.2f};
  planar.data.resize(sizeof values);
  std::memcpy(planar.data.data(), values, sizeof values);
  auto floats = PCMBuffer::make(*planar.formatDescription->makeFormat(), 2);
  ASSERT_EQ(copyPCMData(planar, 0, 2, *floats), kSampleBufferNoError);
  EXPECT_EQ(floats->floatChannelData()[1][1], -0.2f);
}

TEST(SampleBufferTest, RefusesWhatItCannotCopy) {
  const auto sample = interleavedInt16({1, 2, 3, 4}, 2);
  auto pcm = PCMBuffer::make(*sample.formatDescription->makeFormat(), 8);
  EXPECT_EQ(copyPCMData(sample, 1, 2, *pcm), kSampleBufferErrorOutOfRange);
  auto other = PCMBuffer::make(*AudioFormat::make(AudioCommonFormat::pcmFloat32, 48000, 2, true), 8);
  EXPECT_EQ(copyPCMData(sample, 0, 1, *other), kSampleBufferErrorFormatMismatch);
  auto shortData = sample;
  shortData.data.resize(3);
  EXPECT_EQ(copyPCMData(shortData, 0, 1, *pcm), kSampleBufferErrorDataTooShort);
  EXPECT_FALSE((StreamDescription{AudioCommonFormat::pcmInt16, 0, 1, true}.makeFormat()));
}

}  // namespace
}  // namespace platform::audio
