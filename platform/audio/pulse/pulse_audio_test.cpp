#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/audio/audio_file.h"
#include "platform/audio/audio_recorder.h"
#include "platform/audio/pulse/audio_player.h"
#include "platform/audio/pulse/pulse_audio_capture.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/desktop/private_pulse_audio.h"

namespace platform::audio {
namespace {

using namespace std::chrono_literals;
using test_support::desktop::ChildProcess;
using test_support::desktop::PrivatePulseAudio;

bool serverEventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<float> readAll(const std::filesystem::path& path) {
  AudioFile file(path);
  auto buffer = PCMBuffer::make(file.processingFormat(), static_cast<std::uint32_t>(file.length()));
  file.read(*buffer, static_cast<std::uint32_t>(file.length()));
  return {buffer->floatChannelData()[0], buffer->floatChannelData()[0] + buffer->frameLength()};
}

// The samples between the first and the last one louder than `threshold`,
// less `margin` at either end.
std::vector<float> loudPart(const std::vector<float>& samples, float threshold, std::size_t margin) {
  std::size_t first = samples.size(), last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > threshold) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first >= last || last - first <= 2 * margin) return {};
  return {samples.begin() + static_cast<std::ptrdiff_t>(first + margin),
          samples.begin() + static_cast<std::ptrdiff_t>(last - margin)};
}

double rmsDecibels(const std::vector<float>& samples) {
  double sum = 0;
  for (float sample : samples) sum += static_cast<double>(sample) * sample;
  return 10.0 * std::log10(sum / static_cast<double>(samples.size()));
}

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override { pulse_.pactl({"set-default-source", PrivatePulseAudio::sinkMonitorName}); }

  // Records the default source (the sink's monitor) while `play` runs.
  std::vector<float> recordWhile(const std::function<void(AudioRecorder&)>& play) {
    const auto path = folder_ / "recorded.caf";
    auto recorder = AudioRecorder::make(path, {}, pulseAudioCaptureFactory());
    recorder->setMeteringEnabled(true);
    EXPECT_TRUE(recorder->record());
    play(*recorder);
    recorder->stop();
    return readAll(path);
  }

  PrivatePulseAudio pulse_;
  test_support::TemporaryDirectory folder_;
};

TEST_F(PulseAudioTest, RecordsAToneThatIsPlayedIntoTheSinkAtItsFrequencyAndLevel) {
  // A sine of amplitude 0.5: -9.03 dBFS.
  const double expectedDecibels = 20.0 * std::log10(0.5 / std::sqrt(2.0));
  test_support::audio::writeAudioFile(folder_ / "tone.wav", {test_support::audio::sine(440.0, 48000.0, 48000, 0.5)},
                                      48000, test_support::audio::FileKind::wav16);
  float loudestMeter = -160.0f;
  const std::vector<float> recorded = recordWhile([&](AudioRecorder& recorder) {
    ChildProcess player({"paplay", "-d", PrivatePulseAudio::sinkName, (folder_ / "tone.wav").string()});
    // The meter over 100 ms windows: those wholly inside the tone read its level.
    while (player.running()) {
      std::this_thread::sleep_for(100ms);
      recorder.updateMeters();
      loudestMeter = std::max(loudestMeter, recorder.averagePower(0));
    }
    EXPECT_EQ(player.wait(0ms), 0);
    EXPECT_GT(recorder.currentTime(), 0.9);
  });

  const std::vector<float> tone = loudPart(recorded, 0.1f, 4800);
  ASSERT_GT(tone.size(), 24000u) << "recorded " << recorded.size() << " samples";
  // A dropout on a loaded machine smears the peak by a few hertz; a rate
  // mixed up between 44.1 and 48 kHz would move it by 8 %.
  EXPECT_NEAR(test_support::audio::spectralPeak(tone, 48000.0), 440.0, 440.0 * 0.02);
  EXPECT_NEAR(rmsDecibels(tone), expectedDecibels, 1.0);
  EXPECT_NEAR(loudestMeter, expectedDecibels, 1.0);
}

TEST_F(PulseAudioTest, PlaysAFileToTheDefaultOutputAndReportsItsEnd) {
  test_support::audio::writeAudioFile(folder_ / "short.caf", {test_support::audio::sine(660.0, 48000.0, 14400, 0.5)},
                                      48000, test_support::audio::FileKind::caf16);
  AudioPlayer player(folder_ / "short.caf");
  EXPECT_DOUBLE_EQ(player.duration(), 0.3);
  std::atomic<int> reports = 0;
  std::atomic<bool> success = false;
  std::atomic<bool> onCallersThread = false;
  const auto caller = std::this_thread::get_id();
  player.setOnFinish([&](bool successfully) {
    success = successfully;
    onCallersThread = std::this_thread::get_id() == caller;
    ++reports;
  });

  std::chrono::steady_clock::duration took{};
  const std::vector<float> recorded = recordWhile([&](AudioRecorder&) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(player.play());
    EXPECT_TRUE(player.isPlaying());
    ASSERT_TRUE(serverEventually([&] { return reports > 0; }));
    took = std::chrono::steady_clock::now() - started;
    std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(success);
  EXPECT_FALSE(onCallersThread);
  EXPECT_FALSE(player.isPlaying());
  EXPECT_GE(took, 250ms) << "the end is reported once the audio has played";
  const std::vector<float> heard = loudPart(recorded, 0.1f, 1200);
  ASSERT_GT(heard.size(), 8192u);
  EXPECT_NEAR(test_support::audio::spectralPeak(heard, 48000.0), 660.0, 660.0 * 0.02);

  // Again from the start; stopped, it reports nothing.
  ASSERT_TRUE(player.play());
  player.stop();
  EXPECT_FALSE(player.isPlaying());
  EXPECT_EQ(reports, 1);
}

// Tells whether and how a recording finished.
class FinishListener final : public AudioRecorderDelegate {
 public:
  void audioRecorderDidFinishRecording(AudioRecorder&, bool successfully) override {
    std::lock_guard lock(mutex_);
    outcome_ = successfully;
  }
  void audioRecorderEncodeErrorDidOccur(AudioRecorder&, const std::optional<std::string>&) override {}
  std::optional<bool> outcome() const {
    std::lock_guard lock(mutex_);
    return outcome_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<bool> outcome_;
};

TEST(PulseAudioCaptureTest, ARecordingWhoseServerGoesAwayFinishesUnsuccessfullyAndKeepsItsAudio) {
  const test_support::TemporaryDirectory folder;
  auto pulse = std::make_unique<PrivatePulseAudio>();
  auto listener = std::make_shared<FinishListener>();
  auto recorder = AudioRecorder::make(folder / "cut.caf", {}, pulseAudioCaptureFactory());
  recorder->setDelegate(listener);
  ASSERT_TRUE(recorder->record());
  ASSERT_TRUE(serverEventually([&] { return recorder->currentTime() >= 0.1; }));
  pulse.reset();

  ASSERT_TRUE(serverEventually([&] { return listener->outcome().has_value(); }));
  EXPECT_FALSE(*listener->outcome());
  EXPECT_FALSE(recorder->isRecording());
  const auto frames = std::llround(recorder->currentTime() * 48000.0);
  recorder->stop();
  EXPECT_EQ(listener->outcome(), false) << "stop() after the end reports nothing more";
  EXPECT_EQ(AudioFile(folder / "cut.caf").length(), frames);
}

TEST(AudioPlayerTest, UnreadableAudioFailsAtCreationWithTheFilesError) {
  const test_support::TemporaryDirectory folder;
  test_support::writeTextFile(folder / "notes.caf", "not audio");
  for (const auto& path : {folder / "notes.caf", folder / "missing.caf"}) {
    try {
      AudioPlayer player(path);
      ADD_FAILURE() << "opened " << path;
    } catch (const AudioFileError& error) {
      EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
    }
  }
}

TEST(PulseAudioCaptureTest, WithoutASoundServerNeitherRecordingNorPlaybackStarts) {
  const test_support::TemporaryDirectory folder;
  const char* previous = std::getenv("PULSE_SERVER");
  const std::string saved = previous != nullptr ? previous : "";
  setenv("PULSE_SERVER", ("unix:" + (folder / "missing").string()).c_str(), 1);
  test_support::audio::writeAudioFile(folder / "tone.wav", {test_support::audio::sine(440.0, 48000.0, 4800)}, 48000,
                                      test_support::audio::FileKind::wav16);

  auto recorder = AudioRecorder::make(folder / "recorded.caf", {}, pulseAudioCaptureFactory());
  EXPECT_FALSE(recorder->record());
  AudioPlayer player(folder / "tone.wav");
  EXPECT_FALSE(player.play());
  EXPECT_FALSE(player.isPlaying());

  if (previous != nullptr) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

}  // namespace
}  // namespace platform::audio
