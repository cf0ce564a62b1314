#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <stop_token>

#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/shared/audio/audio_source_factory.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "platform/audio/audio_file.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/parakeet/synthetic_parakeet.h"
#include "test_support/base/temporary_directory.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using test_support::audio::FileKind;
using test_support::TemporaryDirectory;
using test_support::audio::writeAudioFile;
using test_support::parakeet::audioForFrameCodes;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::SyntheticParakeetModels;
using test_support::parakeet::WindowFlaws;

using chunk_samples::kFrame;
using test_support::parakeet::kBlank;
using test_support::parakeet::kHum;
using test_support::parakeet::kMark;

// Words of three frames each (code id * 10 for word id), so that audio that
// was resampled still holds every word's code in full frames.
ParakeetScript nineWordScript() {
  ParakeetScript script(kBlank);
  for (int id = 1; id <= 9; ++id) {
    script.on(id * 10, {.token = id});
    script.on(id * 10, id, {.token = kBlank, .probability = 1.0f});
  }
  return script;
}

TokenVocabulary nineWordVocabulary() {
  const char* words[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
  TokenVocabulary vocabulary;
  for (int id = 1; id <= 9; ++id) vocabulary[id] = kMark + words[id - 1];
  return vocabulary;
}

// `frames` frames of 16 kHz audio with each word (start frame -> word id)
// spoken over three frames, and hum over the given (start, count) stretches.
std::vector<float> speech(int frames, const std::map<int, int>& words,
                          const std::vector<std::pair<int, int>>& hum = {}) {
  std::vector<int> codes(static_cast<std::size_t>(frames), 0);
  for (auto [from, count] : hum) std::fill_n(codes.begin() + from, count, kHum);
  for (auto [frame, id] : words) std::fill_n(codes.begin() + frame, 3, id * 10);
  return audioForFrameCodes(codes, static_cast<std::size_t>(frames) * kFrame);
}

std::vector<double> drain(AsyncStream<double> stream) {
  std::vector<double> values;
  for (double value : stream) values.push_back(value);
  return values;
}

// Points the temporary directory at a fresh folder for one test, so the
// engine's temporary files can be counted there.
class ScopedTemporaryDirectory {
 public:
  ScopedTemporaryDirectory() : previous_(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "") {
    setenv("TMPDIR", folder_.path().c_str(), 1);
  }
  ~ScopedTemporaryDirectory() {
    if (previous_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", previous_.c_str(), 1);
    }
  }
  int streamingFiles() const {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      count += entry.path().filename().string().starts_with("kestrelvox-streaming-");
    }
    return count;
  }

 private:
  TemporaryDirectory folder_;
  std::string previous_;
};

class TranscriptionEntry : public ::testing::Test {
 protected:
  AsrManager makeManager(ASRConfig config = ASRConfig::defaultConfig()) {
    return AsrManager(config, models.asrModels());
  }
  fs::path writeWav(const std::string& name, const std::vector<float>& samples) {
    const fs::path path = files / name;
    writeAudioFile(path, {samples}, 16000, FileKind::wav16);
    return path;
  }

  SyntheticParakeetModels models{AsrModelVersion::v3, nineWordScript(), nineWordVocabulary()};
  TdtDecoderState state = TdtDecoderState::make(2);
  TemporaryDirectory files;
};

TEST_F(TranscriptionEntry, SamplesAboveOneWindowRunInAProgressSession) {
  AsrManager manager = makeManager();
  AsyncStream<double> progress = manager.transcriptionProgressStream();

  std::vector<float> oneWindow = speech(187, {{20, 1}, {60, 2}});
  oneWindow.resize(240000, 0.0f);
  EXPECT_EQ(manager.transcribe(oneWindow, state).text, "one two");
  EXPECT_TRUE(manager.progressEmitter().isActive());

  std::vector<float> longer = oneWindow;
  longer.resize(240001, 0.0f);
  EXPECT_EQ(manager.transcribe(longer, state).text, "one two");
  const std::vector<double> values = drain(progress);
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ(values.front(), 0.0);
  EXPECT_EQ(values.back(), 1.0);

  // A failing long transcription ends the session with its error.
  AsyncStream<double> failing = manager.transcriptionProgressStream();
  models.preprocessorProgram().failOnCall(models.preprocessorProgram().callCount() + 1);
  EXPECT_ANY_THROW(manager.transcribe(longer, state));
  EXPECT_ANY_THROW(drain(failing));
}

TEST_F(TranscriptionEntry, BufferInAnyFormatIsConvertedFirst) {
  // 48 kHz stereo: every 16 kHz sample three times, on both channels.
  const std::vector<float> at16k = speech(100, {{20, 3}, {60, 4}});
  std::vector<float> at48k;
  for (float sample : at16k) at48k.insert(at48k.end(), 3, sample);
  const auto buffer = test_support::audio::makeFloatBuffer({at48k, at48k}, 48000);
  AsrManager manager = makeManager();
  EXPECT_EQ(manager.transcribe(buffer, state).text, "three four");
}

TEST_F(TranscriptionEntry, FilesLongerThanTheStreamingThresholdTakeTheDiskBackedPath) {
  ScopedTemporaryDirectory temporary;
  bool diskBacked = false;
  models.setPreprocessorHook([&](int) { diskBacked = temporary.streamingFiles() == 1; });
  const std::vector<float> words = speech(40, {{10, 5}, {25, 6}});

  struct Case {
    std::size_t samples;
    bool streaming;
    bool diskBacked;
  } cases[] = {{48000, true, false}, {48001, true, true}, {48001, false, false}};
  for (const Case& c : cases) {
    AsrManager manager = makeManager(ASRConfig({.streamingEnabled = c.streaming, .streamingThreshold = 48000}));
    std::vector<float> samples = words;
    samples.resize(c.samples, 0.0f);
    EXPECT_EQ(manager.transcribe(writeWav("input.wav", samples), state).text, "five six");
    EXPECT_EQ(diskBacked, c.diskBacked) << c.samples << (c.streaming ? " streaming" : "");
    EXPECT_EQ(temporary.streamingFiles(), 0);
  }
}

TEST_F(TranscriptionEntry, DiskBackedTemporaryFileIsRemovedOnEveryPath) {
  ScopedTemporaryDirectory temporary;
  std::stop_source cancel;
  // The hook runs on the window workers as well as on this thread; a race
  // detector (scripts/sanitize tsan) flags plain variables here.
  std::atomic<bool> cancelInDecode = false;
  std::atomic<int> filesDuringDecode = 0;
  models.setPreprocessorHook([&](int) {
    filesDuringDecode = temporary.streamingFiles();
    if (cancelInDecode) cancel.request_stop();
  });
  AsrManager manager = makeManager();
  const fs::path shortFile = writeWav("short.wav", speech(63, {{10, 7}, {30, 8}}));  // about 5 s
  const fs::path longFile = writeWav("long.wav", speech(250, {{20, 7}, {200, 8}}));

  // Success: even a single window goes through the window processor, and
  // leaves the session opened at construction open.
  EXPECT_EQ(manager.transcribeDiskBacked(shortFile, state).text, "seven eight");
  EXPECT_EQ(filesDuringDecode.load(), 1);
  EXPECT_EQ(temporary.streamingFiles(), 0);
  EXPECT_TRUE(manager.progressEmitter().isActive());

  // Failure, with the long file's progress session ended by the error.
  AsyncStream<double> progress = manager.transcriptionProgressStream();
  models.preprocessorProgram().failOnCall(models.preprocessorProgram().callCount() + 1);
  EXPECT_ANY_THROW(manager.transcribeDiskBacked(longFile, state));
  EXPECT_ANY_THROW(drain(progress));
  EXPECT_EQ(temporary.streamingFiles(), 0);

  // Cancellation during decoding.
  cancelInDecode = true;
  EXPECT_THROW(manager.transcribeDiskBacked(longFile, state, std::nullopt, cancel.get_token()), CancellationError);
  EXPECT_EQ(temporary.streamingFiles(), 0);

  // Too short: 4799 samples are refused, 4800 transcribed.
  cancelInDecode = false;
  std::vector<float> samples = speech(4, {{0, 9}});
  samples.resize(4799);
  try {
    manager.transcribeDiskBacked(writeWav("tiny.wav", samples), state);
    ADD_FAILURE() << "4799 samples accepted";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
  }
  EXPECT_EQ(temporary.streamingFiles(), 0);
  samples.resize(4800, 0.0f);
  EXPECT_EQ(manager.transcribeDiskBacked(writeWav("tiny.wav", samples), state).text, "nine");

  // Without models nothing is converted; the vocabulary stays.
  manager.cleanup();
  try {
    manager.transcribeDiskBacked(shortFile, state);
    ADD_FAILURE() << "transcribed without models";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
  }
  EXPECT_EQ(manager.vocabulary()->at(9), kMark + "nine");
  EXPECT_EQ(temporary.streamingFiles(), 0);
}

TEST_F(TranscriptionEntry, RecordingAt48kHzGoesEndToEndThroughTheMappedFile) {
  // 20 s, two windows; "five" and "six" lie where the windows overlap.
  const std::vector<float> at16k =
      speech(250, {{20, 1}, {60, 2}, {100, 3}, {130, 4}, {160, 5}, {175, 6}, {200, 7}, {230, 8}});
  std::vector<float> at48k;
  for (float sample : at16k) at48k.insert(at48k.end(), 3, sample);
  const fs::path path = files / "dictation.caf";
  writeAudioFile(path, {at48k}, 48000, FileKind::caf16);

  AsrManager manager = makeManager();
  const ASRResult result = manager.transcribeDiskBacked(path, state);
  EXPECT_EQ(result.text, "one two three four five six seven eight");
  EXPECT_NEAR(result.duration, 20.0, 1e-3);
  ASSERT_TRUE(result.tokenTimings.has_value());
  EXPECT_EQ(result.tokenTimings->size(), 8u);
}

TEST_F(TranscriptionEntry, FileWithoutASampleRateIsRefused) {
  ScopedTemporaryDirectory temporary;
  // A WAV header claiming 0 Hz over 8000 16-bit samples.
  const fs::path path = files / "rate0.wav";
  {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + 16000);
    out << "WAVEfmt ";
    u32(16);
    u16(1), u16(1), u32(0), u32(0), u16(2), u16(16);
    out << "data";
    u32(16000);
    const std::vector<char> data(16000, 0x10);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  // The file entry passes the audio file layer's refusal on; the
  // disk-backed entry reports it as a failed audio source.
  AsrManager streaming = makeManager();
  AsrManager whole = makeManager(ASRConfig({.streamingEnabled = false}));
  // Which error the caller sees, and whether it names the file.
  const auto refusal = [&](const std::function<void()>& transcription) -> std::string {
    const auto naming = [&](const std::exception& error) {
      return std::string(error.what()).find(path.string()) != std::string::npos ? " naming the file"
                                                                                 : std::string(": ") + error.what();
    };
    try {
      transcription();
    } catch (const platform::audio::AudioFileError& error) {
      return "AudioFileError" + naming(error);
    } catch (const AudioSourceError& error) {
      return "AudioSourceError" + naming(error);
    }
    return "transcribed";
  };
  EXPECT_EQ(refusal([&] { streaming.transcribe(path, state); }), "AudioFileError naming the file");
  EXPECT_EQ(refusal([&] { whole.transcribe(path, state); }), "AudioFileError naming the file");
  EXPECT_EQ(refusal([&] { streaming.transcribeDiskBacked(path, state); }), "AudioSourceError naming the file");
  EXPECT_EQ(temporary.streamingFiles(), 0);
  EXPECT_EQ(models.preprocessorProgram().callCount(), 0);
}

TEST_F(TranscriptionEntry, WordsLostAtASeamAreRecoveredByTheGapRepair) {
  // Both windows miss 45 frames at their edges: window 0 ends at frame 187,
  // window 1 starts in the pause at frame 112 (with a 4-frame reach back as
  // the last window), so "five" at 145 is heard by neither.
  models.setWindowFlaws(WindowFlaws{.deafLeadingFrames = 45, .deafTrailingFrames = 45});
  const std::vector<float> audio = speech(
      312, {{50, 1}, {75, 2}, {100, 3}, {130, 4}, {145, 5}, {170, 6}, {200, 7}, {230, 8}}, {{148, 5}, {250, 46}});
  EXPECT_EQ(makeManager(ASRConfig({.seamGapRepair = false})).transcribe(audio, state).text,
            "one two three four six seven eight");
  EXPECT_EQ(makeManager().transcribe(audio, state).text, "one two three four five six seven eight");
}

}  // namespace
}  // namespace kestrelvox
