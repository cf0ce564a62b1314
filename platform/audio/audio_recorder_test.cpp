#include "platform/audio/audio_recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_file.h"
#include "test_support/audio/fake_audio_capture.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/desktop/child_process.h"

extern char** environ;

namespace platform::audio {
namespace {

using namespace std::chrono_literals;
using test_support::audio::CaptureScript;
using test_support::audio::fakeCaptureFactory;
using test_support::audio::squareWave;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What a recorder told its delegate, and on which thread.
class Listener final : public AudioRecorderDelegate {
 public:
  struct Event {
    std::string kind;  // "finished" or "encodeError"
    bool successfully = false;
    std::thread::id thread;
  };

  void audioRecorderDidFinishRecording(AudioRecorder&, bool successfully) override {
    std::lock_guard lock(mutex_);
    events_.push_back({"finished", successfully, std::this_thread::get_id()});
  }
  void audioRecorderEncodeErrorDidOccur(AudioRecorder&, const std::optional<std::string>&) override {
    std::lock_guard lock(mutex_);
    events_.push_back({"encodeError", false, std::this_thread::get_id()});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

CaptureScript blocksOf(const std::vector<std::int16_t>& samples, std::size_t blockFrames = 960) {
  CaptureScript script;
  for (std::size_t at = 0; at < samples.size(); at += blockFrames) {
    const std::size_t end = std::min(samples.size(), at + blockFrames);
    script.blocks.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(at),
                               samples.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return script;
}

bool hasWritten(const AudioRecorder& recorder, std::int64_t frames) {
  return std::llround(recorder.currentTime() * 48000.0) == frames;
}

TEST(AudioRecorderTest, MetersTheRootMeanSquareOfChannelZeroSinceTheLastUpdate) {
  const struct {
    std::int16_t amplitude;
    float decibels;
    float tolerance;
  } cases[] = {
      {32767, 0.0f, 0.01f},  // full scale
      {3277, -20.0f, 0.1f},
      {0, -160.0f, 0.0f},
  };
  const test_support::TemporaryDirectory folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amplitude);
    auto recorder = AudioRecorder::make(folder / "meter.caf", {}, fakeCaptureFactory(blocksOf(squareWave(4800, c.amplitude))));
    recorder->setMeteringEnabled(true);
    ASSERT_TRUE(recorder->record());
    ASSERT_TRUE(eventually([&] { return hasWritten(*recorder, 4800); }));
    EXPECT_EQ(recorder->averagePower(0), -160.0f) << "nothing is taken before the first update";
    recorder->updateMeters();
    EXPECT_NEAR(recorder->averagePower(0), c.decibels, c.tolerance);
    EXPECT_EQ(recorder->averagePower(1), -160.0f) << "a mono file has no channel 1";
    recorder->updateMeters();
    EXPECT_EQ(recorder->averagePower(0), -160.0f) << "no samples since the last update";
    recorder->stop();
  }
}

// The file as sox describes it: `sox --i -<option> path`.
std::string soxInfo(const std::filesystem::path& path, const std::string& option) {
  const auto result = test_support::desktop::runProgram({"env", "LC_ALL=C", "sox", "--i", option, path.string()});
  EXPECT_EQ(result.status, 0) << result.errors;
  std::string text = result.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(AudioRecorderTest, RecordsMono48kHz16BitPcmInTheContainerOfTheExtension) {
  const struct {
    const char* name;
    const char* soxType;
  } cases[] = {{"microphone.caf", "caf"}, {"microphone.WAV", "wav"}};
  const test_support::TemporaryDirectory folder;
  const std::vector<std::int16_t> samples = squareWave(2880, 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder / c.name;
    auto listener = std::make_shared<Listener>();
    auto recorder = AudioRecorder::make(path, {}, fakeCaptureFactory(blocksOf(samples)));
    recorder->setDelegate(listener);
    ASSERT_TRUE(recorder->record());
    EXPECT_TRUE(recorder->isRecording());
    ASSERT_TRUE(eventually([&] { return hasWritten(*recorder, 2880); }));
    EXPECT_DOUBLE_EQ(recorder->currentTime(), 0.06);
    recorder->stop();
    EXPECT_FALSE(recorder->isRecording());
    const auto events = listener->events();
    ASSERT_EQ(events.size(), 1u) << "stop() reports before it returns";
    EXPECT_EQ(events[0].kind, "finished");
    EXPECT_TRUE(events[0].successfully);
    EXPECT_NE(events[0].thread, std::this_thread::get_id());

    AudioFile file(path);
    EXPECT_EQ(file.fileFormat().sampleRate(), 48000);
    EXPECT_EQ(file.fileFormat().channelCount(), 1u);
    EXPECT_EQ(file.fileFormat().commonFormat(), AudioCommonFormat::pcmInt16);
    ASSERT_EQ(file.length(), 2880);
    auto buffer = PCMBuffer::make(file.processingFormat(), 2880);
    file.read(*buffer, 2880);
    for (std::size_t i = 0; i < samples.size(); i += 7) {
      ASSERT_EQ(buffer->floatChannelData()[0][i], samples[i] / 32768.0f) << i;
    }

    EXPECT_EQ(soxInfo(path, "-t"), c.soxType);
    EXPECT_EQ(soxInfo(path, "-r"), "48000");
    EXPECT_EQ(soxInfo(path, "-c"), "1");
    EXPECT_EQ(soxInfo(path, "-b"), "16");
    EXPECT_EQ(soxInfo(path, "-e"), "Signed Integer PCM");
    EXPECT_EQ(soxInfo(path, "-s"), "2880");

    EXPECT_FALSE(recorder->record()) << "a stopped recording is over";
  }
}

TEST(AudioRecorderTest, RefusesWhatItCannotRecord) {
  const test_support::TemporaryDirectory folder;
  const auto factory = fakeCaptureFactory({});
  AudioRecorderSettings floatWithSixteenBits;
  floatWithSixteenBits.linearPCMIsFloat = true;
  AudioRecorderSettings notLinearPCM;
  notLinearPCM.formatID = 0x61616320;  // "aac "
  AudioRecorderSettings noChannels;
  noChannels.numberOfChannels = 0;
  EXPECT_THROW(AudioRecorder::make(folder / "a.mp3", {}, factory), AudioRecorderError);
  EXPECT_THROW(AudioRecorder::make(folder / "caf", {}, factory), AudioRecorderError);
  EXPECT_THROW(AudioRecorder::make(folder / "a.caf", floatWithSixteenBits, factory), AudioRecorderError);
  EXPECT_THROW(AudioRecorder::make(folder / "a.caf", notLinearPCM, factory), AudioRecorderError);
  EXPECT_THROW(AudioRecorder::make(folder / "a.caf", noChannels, factory), AudioRecorderError);

  // A folder that does not exist: the file cannot be created.
  auto homeless = AudioRecorder::make(folder / "missing" / "a.caf", {}, factory);
  EXPECT_FALSE(homeless->prepareToRecord());
  EXPECT_FALSE(homeless->record());

  // An input that refuses to start: nothing recorded, nothing reported.
  CaptureScript refusing;
  refusing.failToStart = true;
  auto listener = std::make_shared<Listener>();
  auto deaf = AudioRecorder::make(folder / "deaf.caf", {}, fakeCaptureFactory(refusing));
  deaf->setDelegate(listener);
  EXPECT_TRUE(deaf->prepareToRecord());
  EXPECT_FALSE(deaf->record());
  EXPECT_FALSE(deaf->isRecording());
  deaf->stop();
  EXPECT_TRUE(listener->events().empty());
}

TEST(AudioRecorderTest, AnInputThatEndsOrFailsFinishesTheRecordingWithWhatItDelivered) {
  const struct {
    CaptureScript::Ending ending;
    bool successfully;
  } cases[] = {{CaptureScript::Ending::end, true}, {CaptureScript::Ending::failure, false}};
  const test_support::TemporaryDirectory folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.successfully);
    CaptureScript script = blocksOf(squareWave(1920, 500));
    script.ending = c.ending;
    auto listener = std::make_shared<Listener>();
    auto recorder = AudioRecorder::make(folder / "ended.caf", {}, fakeCaptureFactory(script));
    recorder->setDelegate(listener);
    ASSERT_TRUE(recorder->record());
    ASSERT_TRUE(eventually([&] { return !listener->events().empty(); }));
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_TRUE(hasWritten(*recorder, 1920));
    EXPECT_FALSE(recorder->record()) << "an ended recording waits for stop()";
    recorder->stop();
    const auto events = listener->events();
    ASSERT_EQ(events.size(), 1u) << "stop() after the end reports nothing more";
    EXPECT_EQ(events[0].kind, "finished");
    EXPECT_EQ(events[0].successfully, c.successfully);
    EXPECT_EQ(AudioFile(folder / "ended.caf").length(), 1920);
  }
}

// Run as a child process by the test below: records 72,000 frames, says so
// on standard output and waits to be killed.
TEST(AudioRecorderChild, RecordsUntilKilled) {
  const char* path = std::getenv("KV_RECORDER_CHILD_FILE");
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of KilledWhileRecordingKeepsWhatWasWritten";
  auto recorder = AudioRecorder::make(path, {}, fakeCaptureFactory(blocksOf(squareWave(72000, 2000))));
  ASSERT_TRUE(recorder->record());
  ASSERT_TRUE(eventually([&] { return hasWritten(*recorder, 72000); }));
  std::cout << "written " << std::llround(recorder->currentTime() * 48000.0) << std::endl;
  while (true) pause();
}

TEST(AudioRecorderTest, KilledWhileRecordingKeepsWhatWasWritten) {
  const test_support::TemporaryDirectory folder;
  const auto recording = folder / "killed.caf";
  const auto output = folder / "child.out";
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back("KV_RECORDER_CHILD_FILE=" + recording.string());
  test_support::desktop::ChildProcess child(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=AudioRecorderChild.RecordsUntilKilled"},
      output, folder / "child.err", environment);

  auto childSays = [&] { return test_support::readTextFileOrEmpty(output); };
  ASSERT_TRUE(eventually([&] { return childSays().find("written") != std::string::npos; }, 20s)) << childSays();
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.stop(SIGKILL), 128 + SIGKILL);

  EXPECT_NE(childSays().find("written 72000\n"), std::string::npos) << childSays();
  EXPECT_EQ(AudioFile(recording).length(), 72000);
  EXPECT_EQ(soxInfo(recording, "-s"), "72000");
}

}  // namespace
}  // namespace platform::audio
