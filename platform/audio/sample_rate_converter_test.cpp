#include "platform/audio/sample_rate_converter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_support/audio/audio_generators.h"

namespace platform::audio {
namespace {

namespace ta = test_support::audio;

AudioFormat floatFormat(double rate, std::uint32_t channels) {
  return *AudioFormat::make(AudioCommonFormat::pcmFloat32, rate, channels, false);
}

// Feeds `input` in blocks of `blockFrames` and drains into buffers of
// `outputFrames`, as a streaming caller does.
std::vector<float> convertAll(SampleRateConverter& converter, const std::vector<float>& input,
                              std::uint32_t blockFrames, std::uint32_t outputFrames) {
  auto block = PCMBuffer::make(converter.inputFormat(), blockFrames);
  std::size_t offset = 0;
  const ConverterInputBlock feed = [&](std::uint32_t, ConverterInputStatus& status) -> const PCMBuffer* {
    const std::size_t n = std::min<std::size_t>(blockFrames, input.size() - offset);
    if (n == 0) {
      status = ConverterInputStatus::endOfStream;
      return nullptr;
    }
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(offset), n, block->floatChannelData()[0]);
    block->setFrameLength(static_cast<std::uint32_t>(n));
    offset += n;
    status = ConverterInputStatus::haveData;
    return &*block;
  };
  auto out = PCMBuffer::make(converter.outputFormat(), outputFrames);
  std::vector<float> result;
  for (int guard = 0; guard < 100000; ++guard) {
    std::optional<std::string> error;
    const auto status = converter.convert(*out, error, feed);
    EXPECT_NE(status, ConverterOutputStatus::error) << error.value_or("");
    const float* data = out->floatChannelData()[0];
    result.insert(result.end(), data, data + out->frameLength());
    if (status != ConverterOutputStatus::haveData) break;
  }
  return result;
}

TEST(SampleRateConverterTest, ResampledToneKeepsLengthFrequencyAndShape) {
  struct Case {
    double from, to, tone;
    int quality;
    double minSnr;
  };
  for (const Case& c : {Case{48000, 16000, 1000, kConverterQualityMax, 90},
                        Case{16000, 44100, 3000, kConverterQualityHigh, 80},
                        Case{44100, 16000, 440, kConverterQualityMedium, 50},
                        Case{22050, 16000, 2500, kConverterQualityMin, 25}}) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    auto converter = SampleRateConverter::create(floatFormat(c.from, 1), floatFormat(c.to, 1));
    ASSERT_NE(converter, nullptr);
    converter->setQuality(c.quality);
    const std::size_t inputFrames = static_cast<std::size_t>(c.from / 2);  // half a second
    const auto out = convertAll(*converter, ta::sine(c.tone, c.from, inputFrames, 0.5), 3000, 1777);
    const double expectedLength = static_cast<double>(inputFrames) * c.to / c.from;
    EXPECT_NEAR(static_cast<double>(out.size()), expectedLength, 1.0);
    EXPECT_NEAR(ta::dominantFrequency(out, c.to, c.tone - 50, c.tone + 50), c.tone, 0.5);
    // Against the analytic sine at the output rate, away from the filter's
    // start-up and run-out at the edges.
    const auto fit = ta::fitTone(out, c.tone, c.to, static_cast<std::size_t>(c.to / 50));
    EXPECT_NEAR(fit.amplitude, 0.5, 0.01);
    EXPECT_GT(fit.snrDecibels, c.minSnr);
  }
}

TEST(SampleRateConverterTest, OutputBufferSizeDoesNotChangeTheSamples) {
  // Output that does not fit the caller's buffer waits inside the converter
  // for the next call: small buffers must deliver exactly the samples one
  // large buffer gets, none lost, none twice.
  for (const double from : {16000.0, 48000.0}) {
    SCOPED_TRACE(from);
    const auto input = ta::noise(20000, 9);
    auto whole = SampleRateConverter::create(floatFormat(from, 1), floatFormat(16000, 1));
    auto small = SampleRateConverter::create(floatFormat(from, 1), floatFormat(16000, 1));
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(small, nullptr);
    const auto expected = convertAll(*whole, input, 3000, 100000);
    EXPECT_NEAR(static_cast<double>(expected.size()), 20000 * 16000 / from, 1.0);
    EXPECT_EQ(convertAll(*small, input, 3000, 257), expected);
  }
}

TEST(SampleRateConverterTest, FoldsChannelsToMonoByAveraging) {
  auto converter = SampleRateConverter::create(floatFormat(16000, 3), floatFormat(16000, 1));
  ASSERT_NE(converter, nullptr);
  auto in = ta::makeFloatBuffer({{0.3f, 1.0f}, {0.6f, -1.0f}, {0.0f, 0.5f}}, 16000);
  bool supplied = false;
  auto out = PCMBuffer::make(converter->outputFormat(), 8);
  std::optional<std::string> error;
  const auto status = converter->convert(*out, error, [&](std::uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
    s = supplied ? ConverterInputStatus::endOfStream : ConverterInputStatus::haveData;
    const PCMBuffer* given = supplied ? nullptr : &in;
    supplied = true;
    return given;
  });
  EXPECT_EQ(status, ConverterOutputStatus::endOfStream);
  ASSERT_EQ(out->frameLength(), 2u);
  EXPECT_FLOAT_EQ(out->floatChannelData()[0][0], (0.3f + 0.6f + 0.0f) * (1.0f / 3.0f));
  EXPECT_FLOAT_EQ(out->floatChannelData()[0][1], 0.5f * (1.0f / 3.0f));

  // Once ended, nothing more comes.
  EXPECT_EQ(converter->convert(*out, error, [](std::uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
    ADD_FAILURE() << "input asked for after the end";
    s = ConverterInputStatus::endOfStream;
    return nullptr;
  }), ConverterOutputStatus::endOfStream);
  EXPECT_EQ(out->frameLength(), 0u);
}

TEST(SampleRateConverterTest, ReportsDryInputAndWrongFormats) {
  auto converter = SampleRateConverter::create(floatFormat(48000, 1), floatFormat(16000, 1));
  ASSERT_NE(converter, nullptr);
  auto out = PCMBuffer::make(converter->outputFormat(), 64);
  std::optional<std::string> error;
  EXPECT_EQ(converter->convert(*out, error, [](std::uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
    s = ConverterInputStatus::noDataNow;
    return nullptr;
  }), ConverterOutputStatus::inputRanDry);

  auto wrong = ta::makeFloatBuffer({{0.1f, 0.2f}}, 44100);
  EXPECT_EQ(converter->convert(*out, error, [&](std::uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
    s = ConverterInputStatus::haveData;
    return &wrong;
  }), ConverterOutputStatus::error);
  EXPECT_TRUE(error.has_value());

  EXPECT_EQ(SampleRateConverter::create(floatFormat(48000, 1),
                                        *AudioFormat::make(AudioCommonFormat::pcmInt16, 16000, 1, false)),
            nullptr);
}

}  // namespace
}  // namespace platform::audio
