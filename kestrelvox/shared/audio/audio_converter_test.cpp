#include "kestrelvox/shared/audio/audio_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio/audio_file.h"
#include "platform/sys/files.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"

namespace kestrelvox {
namespace {

namespace ta = test_support::audio;
namespace pa = platform::audio;

void expectTone(const std::vector<float>& out, std::size_t expectedLength, double tone, double amplitude,
                double rate = 16000) {
  EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(expectedLength), 1.0);
  EXPECT_NEAR(ta::dominantFrequency(out, rate, tone - 40, tone + 40), tone, 0.5);
  const auto fit = ta::fitTone(out, tone, rate, 400);
  EXPECT_NEAR(fit.amplitude, amplitude, amplitude * 0.01);
  EXPECT_GT(fit.snrDecibels, 60);
}

TEST(AudioConverterTest, ResamplesMonoSamples) {
  AudioConverter converter;
  EXPECT_TRUE(converter.resample({}, 48000).empty());
  const std::vector<float> same = {0.1f, -2.0f, 3.5f};
  EXPECT_EQ(converter.resample(same, 16000), same);  // same rate: untouched, not clipped

  expectTone(converter.resample(ta::sine(1000, 48000, 24000, 0.5), 48000), 8000, 1000, 0.5);
  AudioConverter to24k(24000.0);
  expectTone(to24k.resample(ta::sine(3000, 16000, 8000, 0.25), 16000), 12000, 3000, 0.25, 24000);

  EXPECT_THROW(converter.resample(same, 0), AudioConverterError);
  EXPECT_THROW(AudioConverter(0.0), std::invalid_argument);
}

TEST(AudioConverterTest, ConvertsBuffersByChannelCount) {
  AudioConverter converter;
  // Already in the target format: copied as is.
  const auto target = ta::makeFloatBuffer({{0.5f, -0.25f, 4.0f}}, 16000);
  EXPECT_EQ(converter.resampleBuffer(target), (std::vector<float>{0.5f, -0.25f, 4.0f}));

  // Stereo at 48 kHz: averaged by the platform converter, then resampled.
  const auto stereo = ta::makeFloatBuffer({ta::sine(440, 48000, 9600, 0.8), ta::silence(9600)}, 48000);
  expectTone(converter.resampleBuffer(stereo), 3200, 440, 0.4);

  // Six channels: the manual path. Each output sample is the mean of the
  // channels at input frame 3i.
  std::vector<std::vector<float>> six;
  for (int c = 0; c < 6; ++c) six.push_back(ta::noise(4800, static_cast<std::uint32_t>(c + 1)));
  const auto out = converter.resampleBuffer(ta::makeFloatBuffer(six, 48000));
  ASSERT_EQ(out.size(), 1600u);
  for (std::size_t i = 0; i < 1600; i += 53) {
    float sum = 0;
    for (int c = 0; c < 6; ++c) sum += six[c][3 * i];
    EXPECT_FLOAT_EQ(out[i], (1.0f / 6.0f) * sum);
  }
}

TEST(AudioConverterTest, ConvertsFiles) {
  test_support::TemporaryDirectory folder;
  AudioConverter converter;
  ta::writeAudioFile(folder / "stereo.wav", {ta::sine(700, 48000, 48000, 0.6), ta::sine(700, 48000, 48000, 0.2)},
                     48000, ta::FileKind::wav16);
  expectTone(converter.resampleAudioFile(folder / "stereo.wav"), 16000, 700, 0.4);

  std::vector<std::vector<float>> four(4, ta::sine(300, 16000, 5000, 0.3));
  ta::writeAudioFile(folder / "four.caf", four, 16000, ta::FileKind::caf16);
  const auto mono = converter.resampleAudioFile(folder / "four.caf");
  ASSERT_EQ(mono.size(), 5000u);
  EXPECT_NEAR(mono[1234], four[0][1234], 1e-4);

  ta::writeAudioFile(folder / "empty.wav", {}, 48000, ta::FileKind::wav16);
  EXPECT_TRUE(converter.resampleAudioFile(folder / "empty.wav").empty());

  test_support::writeTextFile(folder / "text.wav", "plain words, no audio at all");
  EXPECT_THROW(converter.resampleAudioFile(folder / "text.wav"), pa::AudioFileError);
  EXPECT_THROW(converter.resampleAudioFile(folder / "absent.wav"), pa::AudioFileError);
}

TEST(AudioConverterTest, StreamedFileEqualsWholeSignalConversion) {
  // A file is folded and resampled block by block through one converter;
  // the samples must be those of folding the whole file first and
  // resampling it in one piece. Lengths that end mid-block, and more than
  // two channels.
  struct Case {
    int rate;
    std::size_t channels, frames;
    ta::FileKind kind;
  };
  test_support::TemporaryDirectory folder;
  for (const Case& c :
       {Case{48000, 2, 48000 * 3 + 1234, ta::FileKind::wav16}, Case{44100, 2, 44100 * 2 + 777, ta::FileKind::wavFloat},
        Case{22050, 3, 22050 * 2 + 99, ta::FileKind::caf16},
        // Already mono at the target rate: read straight into the result.
        Case{16000, 1, 16000 * 2 + 55, ta::FileKind::wavFloat}, Case{16000, 1, 16000 + 3, ta::FileKind::flac16}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    std::vector<std::vector<float>> channels;
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
      auto samples = ta::noise(c.frames, static_cast<std::uint32_t>(ch + 3), 0.2f);
      const auto tone = ta::sine(300.0 + 200.0 * static_cast<double>(ch), c.rate, c.frames, 0.4);
      for (std::size_t i = 0; i < c.frames; ++i) samples[i] += tone[i];
      channels.push_back(std::move(samples));
    }
    const auto path = folder / "input";
    ta::writeAudioFile(path, channels, c.rate, c.kind);

    // Whole signal: every frame read at once, channels averaged in channel
    // order, one resampling call.
    pa::AudioFile file(path);
    auto whole = *pa::PCMBuffer::make(file.processingFormat(), static_cast<std::uint32_t>(file.length()));
    file.read(whole, whole.frameCapacity());
    ASSERT_EQ(whole.frameLength(), c.frames);
    std::vector<float> mono(c.frames);
    for (std::size_t i = 0; i < c.frames; ++i) {
      float sum = 0;
      for (std::size_t ch = 0; ch < c.channels; ++ch) sum += whole.floatChannelData()[ch][i];
      mono[i] = (1.0f / static_cast<float>(c.channels)) * sum;
    }
    AudioConverter converter;
    const auto expected = converter.resample(mono, c.rate);

    const auto streamed = converter.resampleAudioFile(path);
    ASSERT_EQ(streamed.size(), expected.size());
    float worst = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::fabs(streamed[i] - expected[i]));
    EXPECT_LT(worst, 1e-6f);
  }
}

// Resampling spreads a NaN over its neighbours: a file is checked before it
// is converted, so the refusal names the file's own first bad frame, in any
// channel, and a clean file converts as without the check.
TEST(AudioConverterTest, NonFiniteSamplesOfAFileAreRefusedAtTheirOwnFrame) {
  test_support::TemporaryDirectory folder;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Bad {
    std::size_t channel;
    std::size_t frame;
    float value;
  };
  const struct {
    const char* name;
    int rate;
    std::size_t channels;
    std::vector<Bad> bad;
    std::string problem;  // empty: converted
  } cases[] = {
      {"mono at the target rate", 16000, 1, {{0, 5000, nan}}, "Audio sample 5000 is not finite (nan)"},
      {"mono at 48 kHz", 48000, 1, {{0, 5000, nan}}, "Audio sample 5000 is not finite (nan)"},
      {"in the second block", 48000, 1, {{0, 70000, -inf}}, "Audio sample 70000 is not finite (-inf)"},
      {"earliest of two channels", 44100, 2, {{0, 4000, nan}, {1, 3000, inf}}, "Audio sample 3000 is not finite (inf)"},
      {"clean stereo", 44100, 2, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> channels(c.channels, ta::sine(440, c.rate, 2 * static_cast<std::size_t>(c.rate)));
    for (const auto& [channel, frame, value] : c.bad) channels[channel][frame] = value;
    const auto path = folder / "bad.wav";
    ta::writeAudioFile(path, channels, c.rate, ta::FileKind::wavFloat);
    std::string refused;
    try {
      const auto samples = AudioConverter().resampleAudioFile(path, [&](const std::string& problem) {
        refused = problem;
        throw std::runtime_error("refused");
      });
      EXPECT_EQ(samples, AudioConverter().resampleAudioFile(path));
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "refused");
    }
    EXPECT_EQ(refused, c.problem);
  }
  // A refusal that returns still ends the call.
  std::vector<float> samples = ta::sine(440, 48000, 48000);
  samples[100] = nan;
  ta::writeAudioFile(folder / "nan.wav", {samples}, 48000, ta::FileKind::wavFloat);
  EXPECT_THROW(AudioConverter().resampleAudioFile(folder / "nan.wav", [](const std::string&) {}), AudioConverterError);
}

TEST(AudioConverterTest, ReadFailureMidFileFailsTheConversion) {
  test_support::TemporaryDirectory folder;
  for (const int rate : {8000, 16000}) {
    const auto path = folder / ("cut" + std::to_string(rate) + ".flac");
    ta::writeAudioFile(path, {ta::noise(static_cast<std::size_t>(rate) * 4, 5)}, rate, ta::FileKind::flac16);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) * 6 / 10);
    EXPECT_THROW(AudioConverter().resampleAudioFile(path), pa::AudioFileError) << rate;
  }
}

TEST(AudioConverterTest, AnInflatedFrameCountInTheHeaderIsNotTrusted) {
  test_support::TemporaryDirectory folder;
  for (const int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    const auto path = folder / ("claims" + std::to_string(rate) + ".flac");
    ta::writeAudioFile(path, {ta::noise(static_cast<std::size_t>(rate), 5)}, rate, ta::FileKind::flac16);
    // The stream header's 36-bit total becomes 2^36 - 1 frames (275 GB of
    // samples); the audio itself still ends after one second.
    std::string bytes = platform::sys::readFile(path);
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    bytes[21] = static_cast<char>(bytes[21] | 0x0F);
    for (int i = 22; i < 26; ++i) bytes[i] = static_cast<char>(0xFF);
    platform::sys::writeFileAtomically(path, bytes);
    ASSERT_EQ(pa::AudioFile(path).length(), (std::int64_t{1} << 36) - 1);
    // A file shorter than its header says is cut short, not an allocation
    // failure: its second of audio is converted, and the shortfall said.
    std::vector<float> samples;
    const std::string log = test_support::captureLog([&] { samples = AudioConverter().resampleAudioFile(path); });
    EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 1.0);
    EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "claims 68719476735 frames, it holds " +
                                                              std::to_string(rate)))
        << log;
  }
}

TEST(AudioConverterTest, ARecordingCutShortIsConvertedAsFarAsItGoesWithAWarning) {
  test_support::TemporaryDirectory folder;
  struct Case {
    const char* extension;
    ta::FileKind kind;
    std::size_t held;  // of the 48,000 frames the header claims
  };
  // At the target rate the samples are read straight; at another they pass
  // the resampler.
  for (const Case& c : {Case{".wav", ta::FileKind::wav16, 38000}, Case{".caf", ta::FileKind::caf16, 47000}}) {
    for (const int rate : {16000, 8000}) {
      SCOPED_TRACE(std::string(c.extension) + " at " + std::to_string(rate));
      const auto noise = ta::noise(48000, 7);
      const auto cut = folder / ("cut" + std::to_string(rate) + c.extension);
      ta::writeAudioFile(cut, {noise}, rate, c.kind);
      // The header still claims every frame; the file holds fewer, as after
      // a crash that wrote the header ahead of the data.
      std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - (48000 - c.held) * 2);
      // What the decoder finds there (it may leave a few frames of a CAF's
      // tail unread); the test is that they are converted and the rest said.
      const std::int64_t held = pa::AudioFile(cut).length();
      ASSERT_GT(held, static_cast<std::int64_t>(c.held) - 16);
      ASSERT_LE(held, static_cast<std::int64_t>(c.held));
      const auto whole = folder / ("whole" + std::to_string(rate) + c.extension);
      ta::writeAudioFile(whole, {std::vector<float>(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(held))},
                         rate, c.kind);

      std::vector<float> samples;
      const std::string log = test_support::captureLog([&] { samples = AudioConverter().resampleAudioFile(cut); });
      EXPECT_EQ(samples, AudioConverter().resampleAudioFile(whole));
      EXPECT_TRUE(test_support::loggedAtWarningOrAbove(log, "Audio file " + cut.string() +
                                                                " is cut short: its header claims 48000 frames, "
                                                                "it holds " +
                                                                std::to_string(held)))
          << log;

      const std::string quiet = test_support::captureLog([&] { AudioConverter().resampleAudioFile(whole); });
      EXPECT_FALSE(test_support::loggedAtWarningOrAbove(quiet, "cut short")) << quiet;
    }
  }
}

pa::SampleBuffer int16Capture(const std::vector<std::int16_t>& interleaved, std::uint32_t channels, double rate) {
  pa::SampleBuffer sample;
  sample.formatDescription = pa::StreamDescription{pa::AudioCommonFormat::pcmInt16, rate, channels, true};
  sample.numSamples = static_cast<std::int64_t>(interleaved.size() / channels);
  sample.data.resize(interleaved.size() * 2);
  std::memcpy(sample.data.data(), interleaved.data(), sample.data.size());
  return sample;
}

TEST(AudioConverterTest, ConvertsCaptureSampleBuffers) {
  AudioConverter converter;
  const auto capture = int16Capture({16384, 0, -8192, 8192, 4096, 4096}, 2, 16000);
  const auto pcm = converter.extractAVAudioPCMBuffer(capture);
  EXPECT_EQ(pcm.frameLength(), 3u);
  EXPECT_EQ(pcm.format().commonFormat(), pa::AudioCommonFormat::pcmInt16);
  const auto mono = converter.resampleSampleBuffer(capture);
  ASSERT_EQ(mono.size(), 3u);
  EXPECT_FLOAT_EQ(mono[0], 0.25f);
  EXPECT_FLOAT_EQ(mono[1], 0.0f);
  EXPECT_FLOAT_EQ(mono[2], 0.125f);

  pa::SampleBuffer missing;
  auto badRate = capture;
  badRate.formatDescription->sampleRate = 0;
  auto cut = capture;
  cut.data.resize(4);
  struct Case {
    const pa::SampleBuffer* sample;
    AudioConverterError::Kind kind;
    std::string text;
  };
  for (const Case& c : {Case{&missing, AudioConverterError::Kind::sampleBufferFormatMissing,
                             "Sample buffer is missing a valid audio format description."},
                        Case{&badRate, AudioConverterError::Kind::failedToCreateSourceFormat,
                             "Failed to create a source audio format description for CMSampleBuffer."},
                        Case{&cut, AudioConverterError::Kind::sampleBufferCopyFailed,
                             "Failed to copy samples from CMSampleBuffer (status: " +
                                 std::to_string(pa::kSampleBufferErrorDataTooShort) + ")"}}) {
    try {
      converter.resampleSampleBuffer(*c.sample);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const AudioConverterError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.what(), c.text);
    }
  }
}

TEST(AudioConverterTest, ErrorDescriptions) {
  EXPECT_STREQ(AudioConverterError::conversionFailed(std::nullopt).what(), "Audio conversion failed: Unknown error");
  EXPECT_STREQ(AudioConverterError::conversionFailed("bad input").what(), "Audio conversion failed: bad input");
  EXPECT_STREQ(AudioConverterError::failedToCreateConverter().what(), "Failed to create audio converter");
  EXPECT_STREQ(AudioConverterError::failedToCreateBuffer().what(), "Failed to create conversion buffer");
  // A target the platform converter cannot produce.
  AudioConverter intTarget(pa::AudioFormat::make(pa::AudioCommonFormat::pcmInt16, 16000, 1, false));
  EXPECT_THROW(intTarget.resampleBuffer(ta::makeFloatBuffer({{0.1f}}, 48000)), AudioConverterError);
}

}  // namespace
}  // namespace kestrelvox
