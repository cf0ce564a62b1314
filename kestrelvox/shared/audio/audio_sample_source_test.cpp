#include "kestrelvox/shared/audio/audio_sample_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>

#include "kestrelvox/shared/audio/audio_source_factory.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/capture_log.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"

namespace kestrelvox {
namespace {

namespace ta = test_support::audio;

TEST(AudioSampleSourceTest, CopyClampsToTheSamplesThereAre) {
  std::vector<float> ten(10);
  for (int i = 0; i < 10; ++i) ten[i] = static_cast<float>(i + 1);
  const ArrayAudioSampleSource source(ten);
  const ArrayAudioSampleSource empty({});
  struct Case {
    const ArrayAudioSampleSource* source;
    std::int64_t offset, count;
    std::vector<float> written;
  };
  for (const Case& c : {Case{&source, 8, 5, {9, 10}},
                        Case{&source, 10, 3, {}},
                        Case{&source, -3, 4, {1, 2, 3, 4}},
                        Case{&source, 2, 0, {}},
                        Case{&source, 2, -1, {}},
                        Case{&source, 0, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                        Case{&empty, 0, 4, {}}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    std::vector<float> destination(12, -1.0f);
    c.source->copySamples(destination.data(), c.offset, c.count);
    std::vector<float> expected = c.written;
    expected.resize(12, -1.0f);  // the rest is not touched
    EXPECT_EQ(destination, expected);
  }
}

// Points the temporary directory at a fresh folder, so a test can see every
// temporary file the factory makes.
class DiskBackedSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("TMPDIR");
    previous_ = previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("TMPDIR", scratch_.path().c_str(), 1);
  }
  void TearDown() override {
    if (previous_) {
      setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  std::vector<std::filesystem::path> temporaryFiles() const {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) out.push_back(entry.path());
    return out;
  }

  test_support::TemporaryDirectory inputs_;
  test_support::TemporaryDirectory scratch_;
  std::optional<std::string> previous_;
  AudioSourceFactory factory_;
};

TEST_F(DiskBackedSourceTest, ConvertsRecordingIntoMappedTemporaryFile) {
  struct Case {
    const char* name;
    ta::FileKind kind;
    int rate;
    int channels;
  };
  for (const Case& c : {Case{"take.caf", ta::FileKind::caf16, 48000, 1},
                        Case{"take.flac", ta::FileKind::flac16, 44100, 2}}) {
    SCOPED_TRACE(c.name);
    const auto seconds = 1.5;
    const auto frames = static_cast<std::size_t>(c.rate * seconds);
    ta::writeAudioFile(inputs_ / c.name,
                       std::vector<std::vector<float>>(static_cast<std::size_t>(c.channels),
                                                       ta::sine(500, c.rate, frames, 0.5)),
                       c.rate, c.kind);
    auto [source, loadDuration] = factory_.makeDiskBackedSource(inputs_ / c.name, 16000);
    EXPECT_GE(loadDuration, 0.0);
    EXPECT_NEAR(static_cast<double>(source.sampleCount()), 16000 * seconds, 1.0);

    const auto files = temporaryFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], source.fileURL());
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex("kestrelvox-streaming-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.raw")));
    EXPECT_EQ(std::filesystem::file_size(files[0]), static_cast<std::uintmax_t>(4 * source.sampleCount()));

    std::vector<float> all(static_cast<std::size_t>(source.sampleCount()));
    source.copySamples(all.data(), 0, source.sampleCount());
    EXPECT_NEAR(ta::dominantFrequency(all, 16000, 450, 550), 500, 0.5);
    const auto fit = ta::fitTone(all, 500, 16000, 400);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.005);
    EXPECT_GT(fit.snrDecibels, 60);

    // A window from the middle matches the whole.
    std::vector<float> window(100, 7.0f);
    source.copySamples(window.data(), 1000, 50);
    EXPECT_TRUE(std::equal(window.begin(), window.begin() + 50, all.begin() + 1000));
    EXPECT_EQ(window[50], 7.0f);

    // Copies share the mapping; it outlives the file.
    const auto copy = source;
    source.cleanup();
    EXPECT_FALSE(std::filesystem::exists(files[0]));
    source.cleanup();
    copy.copySamples(window.data(), 0, 10);
    EXPECT_TRUE(std::equal(window.begin(), window.begin() + 10, all.begin()));
  }
}

// Resident bytes of this process's mapping of `file`, from /proc/self/smaps
// (so neither the heap nor a sanitizer's shadow memory counts).
std::uint64_t residentBytesOfMapping(const std::filesystem::path& file) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inMapping = false;
  std::uint64_t total = 0;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      inMapping = line.size() >= file.string().size() &&
                  line.compare(line.size() - file.string().size(), std::string::npos, file.string()) == 0;
    } else if (inMapping && line.starts_with("Rss:")) {
      total += std::stoull(line.substr(4)) * 1024;
    }
  }
  return total;
}

TEST_F(DiskBackedSourceTest, ReadingThroughARecordingKeepsResidentMemoryFlat) {
  constexpr std::size_t kSamples = 16000 * 180;  // 11.5 MB of mapped floats
  ta::writeAudioFile(inputs_ / "long.wav", {ta::sine(440, 16000, kSamples, 0.3)}, 16000, ta::FileKind::wav16);
  auto result = factory_.makeDiskBackedSource(inputs_ / "long.wav", 16000);
  ASSERT_EQ(result.source.sampleCount(), static_cast<std::int64_t>(kSamples));
  const auto file = result.source.fileURL();

  // Windows, and the small scattered reads of an energy scan.
  std::vector<float> window(16000 * 15);
  std::uint64_t peak = 0;
  for (std::int64_t offset = 0; offset < result.source.sampleCount(); offset += 16000 * 13) {
    result.source.copySamples(window.data(), offset, static_cast<std::int64_t>(window.size()));
    result.source.copySamples(window.data(), offset + 16000 * 14, 1280);
    peak = std::max(peak, residentBytesOfMapping(file));
  }
  EXPECT_LT(peak, 4u * 1024 * 1024);

  // Released pages read back unchanged.
  std::vector<float> again(window.size());
  result.source.copySamples(again.data(), result.source.sampleCount() - 16000 * 15, 16000 * 15);
  result.source.copySamples(window.data(), result.source.sampleCount() - 16000 * 15, 16000 * 15);
  EXPECT_EQ(again, window);
  EXPECT_NEAR(ta::dominantFrequency(again, 16000, 400, 480), 440, 0.5);
}

TEST_F(DiskBackedSourceTest, ReleasingTheLastCopyDeletesTheFile) {
  ta::writeAudioFile(inputs_ / "short.wav", {ta::sine(300, 16000, 800)}, 16000, ta::FileKind::wav16);
  std::filesystem::path file;
  {
    auto result = factory_.makeDiskBackedSource(inputs_ / "short.wav", 16000);
    EXPECT_EQ(result.source.sampleCount(), 800);
    file = result.source.fileURL();
    EXPECT_TRUE(std::filesystem::exists(file));
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(DiskBackedSourceTest, FileCutShortBehindTheSourceIsAReadError) {
  ta::writeAudioFile(inputs_ / "take.wav", {ta::sine(300, 16000, 16000)}, 16000, ta::FileKind::wav16);
  auto result = factory_.makeDiskBackedSource(inputs_ / "take.wav", 16000);
  std::filesystem::resize_file(result.source.fileURL(), 4 * 1000);
  std::vector<float> window(2000, 7.0f);
  result.source.copySamples(window.data(), 0, 1000);
  EXPECT_NE(window[999], 7.0f);
  EXPECT_THROW(result.source.copySamples(window.data(), 500, 1000), std::system_error);
  EXPECT_THROW(result.source.copySamples(window.data(), 8000, 10), std::system_error);
}

TEST_F(DiskBackedSourceTest, ZeroFrameFileGivesEmptySource) {
  ta::writeAudioFile(inputs_ / "empty.caf", {}, 48000, ta::FileKind::caf16);
  auto result = factory_.makeDiskBackedSource(inputs_ / "empty.caf", 16000);
  EXPECT_EQ(result.source.sampleCount(), 0);
  float untouched = 3.0f;
  result.source.copySamples(&untouched, 0, 1);
  EXPECT_EQ(untouched, 3.0f);
  result.source.cleanup();
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(DiskBackedSourceTest, ARecordingCutShortIsReadAsFarAsItGoesWithAWarning) {
  // The header claims 48,000 frames; the file holds 38,000 of them, as after
  // a crash that wrote the header ahead of the data.
  const auto noise = ta::noise(48000, 7);
  const auto cut = inputs_ / "cut.wav";
  ta::writeAudioFile(cut, {noise}, 16000, ta::FileKind::wav16);
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 10000 * 2);
  const auto whole = inputs_ / "whole.wav";
  ta::writeAudioFile(whole, {std::vector<float>(noise.begin(), noise.begin() + 38000)}, 16000, ta::FileKind::wav16);

  std::optional<DiskBackedSourceResult> result;
  const std::string log = test_support::captureLog([&] { result = factory_.makeDiskBackedSource(cut, 16000); });
  EXPECT_EQ(result->source.sampleCount(), factory_.makeDiskBackedSource(whole, 16000).source.sampleCount());
  EXPECT_TRUE(test_support::loggedAtWarningOrAbove(
      log, "Audio file " + cut.string() + " is cut short: its header claims 48000 frames, it holds 38000"))
      << log;
}

// A refusing caller sees the file's own frame (here past the first block
// read, in the second channel) before anything is converted, and no
// temporary file is left; a refusal that returns fails the call all the same.
TEST_F(DiskBackedSourceTest, ANonFiniteFrameIsRefusedAtTheFilesOwnPosition) {
  std::vector<float> left(40000, 0.25f), right(40000, 0.25f);
  right[20000] = -std::numeric_limits<float>::infinity();
  left[30000] = std::numeric_limits<float>::quiet_NaN();
  ta::writeAudioFile(inputs_ / "stereo.wav", {left, right}, 44100, ta::FileKind::wavFloat);
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  try {
    factory_.makeDiskBackedSource(inputs_ / "stereo.wav", 16000, [](const std::string& problem) { throw Refused(problem); });
    ADD_FAILURE() << "no refusal";
  } catch (const Refused& refused) {
    EXPECT_STREQ(refused.what(), "Audio sample 20000 is not finite (-inf)");
  }
  EXPECT_TRUE(temporaryFiles().empty());
  try {
    factory_.makeDiskBackedSource(inputs_ / "stereo.wav", 16000, [](const std::string&) {});
    ADD_FAILURE() << "no error";
  } catch (const AudioSourceError& error) {
    EXPECT_EQ(error.message(), "Audio sample 20000 is not finite (-inf)");
  }
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(DiskBackedSourceTest, FailuresLeaveNoTemporaryFile) {
  test_support::writeTextFile(inputs_ / "fake.wav", "RIFF? no, just a text file pretending to be audio");
  const auto cut = inputs_ / "cut.flac";
  ta::writeAudioFile(cut, {ta::noise(8000 * 4, 9)}, 8000, ta::FileKind::flac16);
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
  ta::writeAudioFile(inputs_ / "fine.wav", {ta::sine(300, 16000, 800)}, 16000, ta::FileKind::wav16);

  struct Case {
    std::filesystem::path input;
    int rate;
    std::string messagePrefix;
  };
  for (const Case& c : {Case{inputs_ / "fake.wav", 16000, "Streaming audio source creation failed: "},
                        Case{inputs_ / "missing.wav", 16000, "Streaming audio source creation failed: "},
                        Case{cut, 16000, "Failed while reading audio: "},
                        Case{inputs_ / "fine.wav", 0, "Invalid target sample rate 0"},
                        Case{inputs_ / "fine.wav", -16000, "Invalid target sample rate -16000"}}) {
    SCOPED_TRACE(c.input.filename().string() + " at " + std::to_string(c.rate));
    try {
      factory_.makeDiskBackedSource(c.input, c.rate);
      ADD_FAILURE() << "no error";
    } catch (const AudioSourceError& error) {
      EXPECT_EQ(error.message().rfind(c.messagePrefix, 0), 0u) << error.message();
      EXPECT_EQ(std::string(error.what()), "Processing failed: " + error.message());
    }
    EXPECT_TRUE(temporaryFiles().empty());
  }
}

}  // namespace
}  // namespace kestrelvox
