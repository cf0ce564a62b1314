#include "talvex/dictation/microphone_recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <functional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/audio/audio_file.h"
#include "talvex/core/manual_main_executor.h"
#include "talvex/dictation/capture_error.h"
#include "test_support/audio/fake_audio_capture.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/desktop/private_pulse_audio.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
using platform::audio::AudioRecorder;
using test_support::audio::CaptureScript;
using test_support::audio::FakeAudioCapture;
using test_support::audio::squareWave;

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class MicrophoneRecorderTest : public ::testing::Test {
 protected:
  MicrophoneRecorderTest() {
    microphone_ = MicrophoneRecorder::make(executor_, [this] { return std::make_unique<FakeAudioCapture>(script_); });
    microphone_->onError = [this](const std::string& message) { messages_.push_back(message); };
  }

  // The recording made of `frames` frames, then `ending`.
  void script(std::size_t frames, CaptureScript::Ending ending = CaptureScript::Ending::none) {
    script_ = CaptureScript{};
    if (frames > 0) script_.blocks.push_back(squareWave(frames, 1000));
    script_.ending = ending;
  }

  bool hasWritten(std::size_t frames) const {
    return microphone_->recorder && std::llround(microphone_->recorder->currentTime() * 48000) ==
                                        static_cast<long long>(frames);
  }

  ManualMainExecutor executor_;
  test_support::TemporaryDirectory folder_;
  CaptureScript script_;
  std::vector<std::string> messages_;
  std::shared_ptr<MicrophoneRecorder> microphone_;
};

TEST_F(MicrophoneRecorderTest, StopWithoutARecordingReturnsZeroAndStaysIdle) {
  EXPECT_FALSE(microphone_->recorder);
  EXPECT_EQ(microphone_->stop(), 0.0);
  EXPECT_FALSE(microphone_->recorder);
}

TEST_F(MicrophoneRecorderTest, StopReturnsTheRecordedSecondsAndTheFinishThatFollowsSaysNothing) {
  script(4800);
  microphone_->start(folder_ / "microphone.caf");
  ASSERT_TRUE(microphone_->recorder);
  const std::shared_ptr<AudioRecorder> recorder = microphone_->recorder;
  EXPECT_EQ(recorder->settings(), (platform::audio::AudioRecorderSettings{0x6C70636D, 48000, 1, 16, false, false}));
  EXPECT_TRUE(recorder->isMeteringEnabled());
  ASSERT_TRUE(eventually([&] { return hasWritten(4800); }));

  EXPECT_DOUBLE_EQ(microphone_->stop(), 0.1);
  EXPECT_FALSE(microphone_->recorder);
  EXPECT_EQ(executor_.queuedCount(), 1u) << "the recorder reported its finish";
  executor_.runUntilIdle();
  EXPECT_TRUE(messages_.empty());

  const platform::audio::AudioFile file(folder_ / "microphone.caf");
  EXPECT_EQ(file.fileFormat().sampleRate(), 48000);
  EXPECT_EQ(file.fileFormat().channelCount(), 1u);
  EXPECT_EQ(file.fileFormat().commonFormat(), platform::audio::AudioCommonFormat::pcmInt16);
  EXPECT_EQ(file.length(), 4800);
}

TEST_F(MicrophoneRecorderTest, AnUnexpectedEndIsReportedOnTheMainExecutorWhileItsRecordingIsCurrent) {
  for (const auto ending : {CaptureScript::Ending::end, CaptureScript::Ending::failure}) {
    messages_.clear();
    script(960, ending);
    microphone_->start(folder_ / "microphone.caf");
    ASSERT_TRUE(eventually([&] { return executor_.queuedCount() > 0; }));
    EXPECT_TRUE(messages_.empty()) << "nothing is reported off the main executor";
    executor_.runUntilIdle();
    EXPECT_EQ(messages_, std::vector<std::string>{MicrophoneRecorder::stoppedMessage});
    EXPECT_TRUE(microphone_->recorder) << "the owner stops it";
    EXPECT_DOUBLE_EQ(microphone_->stop(), 0.02);
    EXPECT_EQ(platform::audio::AudioFile(folder_ / "microphone.caf").length(), 960) << "the audio is kept";
  }
}

TEST_F(MicrophoneRecorderTest, AFinishOfARecorderAlreadyReplacedSaysNothing) {
  script(960, CaptureScript::Ending::end);
  microphone_->start(folder_ / "first.caf");
  ASSERT_TRUE(eventually([&] { return executor_.queuedCount() > 0; }));
  script(0);
  microphone_->start(folder_ / "second.caf");
  executor_.runUntilIdle();
  EXPECT_TRUE(messages_.empty());

  // The same through the delegate calls: only the current recorder is heard.
  const auto second = microphone_->recorder;
  script(0);
  microphone_->start(folder_ / "third.caf");
  microphone_->audioRecorderDidFinishRecording(*second, false);
  microphone_->audioRecorderEncodeErrorDidOccur(*second, "disk full");
  executor_.runUntilIdle();
  EXPECT_TRUE(messages_.empty());
  microphone_->stop();
}

TEST_F(MicrophoneRecorderTest, EncodeErrorsReportTheirDescriptionOrThatRecordingWasInterrupted) {
  script(0);
  microphone_->start(folder_ / "microphone.caf");
  microphone_->audioRecorderEncodeErrorDidOccur(*microphone_->recorder, std::nullopt);
  microphone_->audioRecorderEncodeErrorDidOccur(*microphone_->recorder, "No space left on device");
  EXPECT_TRUE(messages_.empty());
  executor_.runUntilIdle();
  EXPECT_EQ(messages_, (std::vector<std::string>{"Recording was interrupted.", "No space left on device"}));
  microphone_->onError = nullptr;
  microphone_->audioRecorderEncodeErrorDidOccur(*microphone_->recorder, std::nullopt);
  executor_.runUntilIdle();  // no owner listening: nothing happens
  microphone_->stop();
}

TEST_F(MicrophoneRecorderTest, AStartThatFailsKeepsTheEarlierRecorder) {
  script(960);
  microphone_->start(folder_ / "running.caf");
  const auto running = microphone_->recorder;
  ASSERT_TRUE(running);

  // Prepare fails (no such folder), record fails (the input refuses), or the
  // recorder cannot be made for the file at all.
  script(0);
  EXPECT_THROW(microphone_->start(folder_ / "missing" / "microphone.caf"), CaptureError);
  script_.failToStart = true;
  try {
    microphone_->start(folder_ / "refused.caf");
    ADD_FAILURE() << "started";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error, CaptureError::start());
    EXPECT_STREQ(error.what(), "Could not start the microphone. Check your input device.");
  }
  EXPECT_THROW(microphone_->start(folder_ / "microphone.mp3"), platform::audio::AudioRecorderError);

  EXPECT_EQ(microphone_->recorder, running);
  EXPECT_TRUE(running->isRecording());
  ASSERT_TRUE(eventually([&] { return hasWritten(960); }));
  EXPECT_DOUBLE_EQ(microphone_->stop(), 0.02);
  executor_.runUntilIdle();
  EXPECT_TRUE(messages_.empty());
}

TEST(MicrophoneRecorderPulseTest, RecordsTheSoundServersDefaultInputAndFailsToStartWithoutOne) {
  ManualMainExecutor executor;
  const test_support::TemporaryDirectory folder;
  const auto microphone = MicrophoneRecorder::make(executor);
  {
    test_support::desktop::PrivatePulseAudio pulse;
    microphone->start(folder / "microphone.caf");
    ASSERT_TRUE(eventually([&] { return microphone->recorder->currentTime() >= 0.05; }));
    const double seconds = microphone->stop();
    EXPECT_GE(seconds, 0.05);
    // Frames still on their way when it was read are written before the file closes.
    EXPECT_GE(platform::audio::AudioFile(folder / "microphone.caf").length(), std::llround(seconds * 48000));
  }
  setenv("PULSE_SERVER", ("unix:" + (folder / "missing").string()).c_str(), 1);
  EXPECT_THROW(microphone->start(folder / "nothing.caf"), CaptureError);
  EXPECT_FALSE(microphone->recorder);
  unsetenv("PULSE_SERVER");
}

TEST(CaptureErrorTest, DescribesBothCasesAndComparesByCase) {
  EXPECT_STREQ(CaptureError::permission().what(),
               "Allow microphone access in System Settings → Privacy & Security → Microphone.");
  EXPECT_STREQ(CaptureError::start().what(), "Could not start the microphone. Check your input device.");
  EXPECT_EQ(CaptureError::permission(), CaptureError::permission());
  EXPECT_FALSE(CaptureError::permission() == CaptureError::start());
  const std::unordered_set<CaptureError> cases{CaptureError::start(), CaptureError::start(),
                                               CaptureError::permission()};
  EXPECT_EQ(cases.size(), 2u);
}

}  // namespace
}  // namespace talvex
