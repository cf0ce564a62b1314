#include "kestrelvox/shared/audio/audio_wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "platform/audio/audio_file.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"

namespace kestrelvox {
namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::int16_t s16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}
std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& b) {
  std::vector<std::int16_t> out;
  for (std::size_t at = 44; at + 1 < b.size(); at += 2) out.push_back(s16(b, at));
  return out;
}

TEST(AudioWAVTest, HeaderBytes) {
  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16, 0, 0, 0, 1, 0, 1, 0, 0xC0, 0x5D, 0, 0, 0x80, 0xBB, 0, 0,  // 24000, 48000
      2, 0, 16, 0, 'd', 'a', 't', 'a', 4, 0, 0, 0,
      0x00, 0x40, 0x01, 0xC0};  // 16384 and -16383
  const float samples[] = {16384.0f / 32767.0f + 1e-6f, -0.5f};
  EXPECT_EQ(AudioWAV::data(samples, 24000, false), expected);

  const auto empty = AudioWAV::data({}, 16000, true);
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(u32(empty, 4), 36u);
  EXPECT_EQ(u32(empty, 40), 0u);

  const auto odd = AudioWAV::data({}, 22050.7, false);
  EXPECT_EQ(u32(odd, 24), 22050u);
  EXPECT_EQ(u32(odd, 28), 44101u);
}

TEST(AudioWAVTest, SampleConversionTruncatesAndClamps) {
  struct Case {
    std::vector<float> in;
    bool normalize;
    std::vector<std::int16_t> out;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : {Case{{0.5f, -0.5f, 1.0f, 2.0f, -1.0f, -2.0f, nan}, false,
                             {16383, -16383, 32767, 32767, -32767, -32767, 32767}},
                        Case{{0.25f, -0.5f}, true, {16383, -32767}},
                        Case{{0.0f, 0.0f}, true, {0, 0}},
                        Case{{0.1f, -0.2f}, false, {3276, -6553}}}) {
    EXPECT_EQ(samplesOf(AudioWAV::data(c.in, 16000, c.normalize)), c.out);
  }
}

TEST(AudioWAVTest, ReadsBackAsAudio) {
  test_support::TemporaryDirectory folder;
  const auto tone = test_support::audio::sine(440, 16000, 1600, 0.5);
  const auto bytes = AudioWAV::data(tone, 16000, false);
  std::ofstream(folder / "out.wav", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  platform::audio::AudioFile file(folder / "out.wav");
  EXPECT_EQ(file.length(), 1600);
  EXPECT_EQ(file.fileFormat().commonFormat(), platform::audio::AudioCommonFormat::pcmInt16);
  EXPECT_EQ(file.fileFormat().sampleRate(), 16000);
  auto buffer = platform::audio::PCMBuffer::make(file.processingFormat(), 1600);
  file.read(*buffer, 1600);
  for (std::size_t i = 0; i < 1600; i += 37) EXPECT_NEAR(buffer->floatChannelData()[0][i], tone[i], 1.0 / 16000);
}

TEST(AudioWAVTest, RefusesRatesTheHeaderCannotHold) {
  for (double rate : {-1.0, 2147483648.0, std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(AudioWAV::data({}, rate, false), std::invalid_argument) << rate;
  }
  EXPECT_NO_THROW(AudioWAV::data({}, 2147483647.0, false));
}

}  // namespace
}  // namespace kestrelvox
