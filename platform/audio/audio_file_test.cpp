#include "platform/audio/audio_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"

namespace platform::audio {
namespace {

namespace ta = test_support::audio;

std::vector<std::vector<float>> readAll(AudioFile& file, std::uint32_t block) {
  auto buffer = PCMBuffer::make(file.processingFormat(), block);
  std::vector<std::vector<float>> channels(file.processingFormat().channelCount());
  while (file.framePosition() < file.length()) {
    file.read(*buffer, block);
    for (std::size_t c = 0; c < channels.size(); ++c) {
      channels[c].insert(channels[c].end(), buffer->floatChannelData()[c],
                         buffer->floatChannelData()[c] + buffer->frameLength());
    }
  }
  return channels;
}

TEST(AudioFileTest, ReadsEveryContainerAsNonInterleavedFloat) {
  test_support::TemporaryDirectory folder;
  const auto left = ta::sine(440, 16000, 4000, 0.5);
  const auto right = ta::sine(1000, 16000, 4000, 0.25);
  struct Case {
    ta::FileKind kind;
    const char* name;
    AudioCommonFormat stored;
    double tolerance;
  };
  for (const Case& c : {Case{ta::FileKind::wav16, "a.wav", AudioCommonFormat::pcmInt16, 1.0 / 16384},
                        Case{ta::FileKind::wavFloat, "f.wav", AudioCommonFormat::pcmFloat32, 0},
                        Case{ta::FileKind::caf16, "a.caf", AudioCommonFormat::pcmInt16, 1.0 / 16384},
                        Case{ta::FileKind::flac16, "a.flac", AudioCommonFormat::pcmInt16, 1.0 / 16384}}) {
    SCOPED_TRACE(c.name);
    ta::writeAudioFile(folder / c.name, {left, right}, 16000, c.kind);
    AudioFile file(folder / c.name);
    EXPECT_EQ(file.length(), 4000);
    EXPECT_EQ(file.fileFormat().commonFormat(), c.stored);
    EXPECT_EQ(file.processingFormat(), *AudioFormat::make(AudioCommonFormat::pcmFloat32, 16000, 2, false));
    const auto channels = readAll(file, 1500);
    ASSERT_EQ(channels.size(), 2u);
    ASSERT_EQ(channels[0].size(), 4000u);
    for (std::size_t i = 0; i < 4000; i += 97) {
      EXPECT_NEAR(channels[0][i], left[i], c.tolerance);
      EXPECT_NEAR(channels[1][i], right[i], c.tolerance);
    }
  }

  // Lossy: length and rate survive; the tone is checked loosely.
  ta::writeAudioFile(folder / "a.ogg", {ta::sine(440, 16000, 16000, 0.5)}, 16000, ta::FileKind::oggVorbis);
  AudioFile ogg(folder / "a.ogg");
  EXPECT_EQ(ogg.length(), 16000);
  const auto decoded = readAll(ogg, 4096);
  EXPECT_NEAR(ta::fitTone(decoded[0], 440, 16000, 1000).amplitude, 0.5, 0.05);
}

TEST(AudioFileTest, ZeroFrameFileReadsNothing) {
  test_support::TemporaryDirectory folder;
  ta::writeAudioFile(folder / "empty.wav", {}, 48000, ta::FileKind::wav16);
  AudioFile file(folder / "empty.wav");
  EXPECT_EQ(file.length(), 0);
  auto buffer = PCMBuffer::make(file.processingFormat(), 16);
  file.read(*buffer, 16);
  EXPECT_EQ(buffer->frameLength(), 0u);
}

TEST(AudioFileTest, RefusesMissingAndNonAudioFiles) {
  test_support::TemporaryDirectory folder;
  test_support::writeTextFile(folder / "notes.wav", "this is not audio, just text posing as a WAV file\n");
  EXPECT_THROW(AudioFile(folder / "notes.wav"), AudioFileError);
  EXPECT_THROW(AudioFile(folder / "missing.wav"), AudioFileError);
}

TEST(AudioFileTest, RefusesWaveSampleLayoutsItWouldMisread) {
  test_support::TemporaryDirectory folder;
  const struct {
    std::uint16_t tag, bits, blockAlign;
    const char* problem;  // empty: read
  } cases[] = {
      {1, 8, 1, ""},
      {1, 16, 2, ""},
      {1, 24, 3, ""},
      {3, 32, 4, ""},
      {1, 7, 1, "7 bits per integer sample"},
      {1, 12, 2, "12 bits per integer sample"},
      {1, 16, 4, "block alignment 4 for 1 channels of 16 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tag) + "/" + std::to_string(c.bits) + "/" + std::to_string(c.blockAlign));
    const auto path = folder / "odd.wav";
    test_support::writeTextFile(path, ta::waveFileBytes(c.tag, c.bits, c.blockAlign));
    if (*c.problem == '\0') {
      EXPECT_NO_THROW(AudioFile{path});
      continue;
    }
    try {
      AudioFile file(path);
      ADD_FAILURE() << "opened";
    } catch (const AudioFileError& error) {
      EXPECT_EQ(std::string(error.what()), "Unsupported audio format in " + path.string() + ": " + c.problem);
    }
  }
}

TEST(AudioFileTest, DataEndingBeforeTheReportedLengthIsAReadError) {
  test_support::TemporaryDirectory folder;
  const auto path = folder / "cut.flac";
  ta::writeAudioFile(path, {ta::noise(48000, 3)}, 16000, ta::FileKind::flac16);
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  AudioFile file(path);
  ASSERT_EQ(file.length(), 48000);  // the stream header still claims all of it
  auto buffer = PCMBuffer::make(file.processingFormat(), 8000);
  file.read(*buffer, 8000);
  EXPECT_EQ(buffer->frameLength(), 8000u);
  EXPECT_THROW(
      {
        while (file.framePosition() < file.length()) file.read(*buffer, 8000);
      },
      AudioFileError);
}

}  // namespace
}  // namespace platform::audio
