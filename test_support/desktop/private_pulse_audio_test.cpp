#include "test_support/desktop/private_pulse_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/sys/files.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"

namespace test_support::desktop {
namespace {

std::string s16Bytes(const std::vector<float>& samples) {
  std::string bytes(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<std::int16_t>(std::lround(samples[i] * 32767.0f));
    std::memcpy(bytes.data() + 2 * i, &value, 2);
  }
  return bytes;
}

std::vector<float> s16Samples(const std::string& bytes) {
  std::vector<float> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::int16_t value = 0;
    std::memcpy(&value, bytes.data() + 2 * i, 2);
    samples[i] = static_cast<float>(value) / 32768.0f;
  }
  return samples;
}

TEST(PrivatePulseAudioTest, ToneIntoTheNullSinkIsHeardOnItsMonitorAndPactlMutesTheNullSource) {
  PrivatePulseAudio pulse;
  const test_support::TemporaryDirectory folder;
  const std::string format[] = {"--format=s16le", "--rate=48000", "--channels=1"};

  platform::sys::writeFileAtomically(folder / "tone.raw",
                                     s16Bytes(test_support::audio::sine(440.0, 48000.0, 24000, 0.5)));
  ChildProcess recorder({"parec", "--server=" + pulse.serverAddress(), "-d", PrivatePulseAudio::sinkMonitorName,
                         format[0], format[1], format[2], "--latency-msec=20"},
                        folder / "captured.raw");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pulse.pactl({"list", "short", "source-outputs"}).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "parec never connected";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const ProgramResult played = runProgram({"paplay", "--server=" + pulse.serverAddress(), "-d",
                                           PrivatePulseAudio::sinkName, "--raw", "--latency-msec=20", format[0], format[1], format[2],
                                           (folder / "tone.raw").string()});
  ASSERT_EQ(played.status, 0) << played.errors;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  recorder.stop(SIGINT);

  const std::vector<float> captured = s16Samples(platform::sys::readFile(folder / "captured.raw"));
  ASSERT_GT(captured.size(), 12000u);
  float peak = 0;
  for (float sample : captured) peak = std::max(peak, std::abs(sample));
  EXPECT_NEAR(peak, 0.5f, 0.05f);
  // 2 %: a loaded machine drops or repeats a few fragments, which smears the
  // pitch a little; a 44.1/48 kHz mix-up would move it 8 %.
  EXPECT_NEAR(test_support::audio::dominantFrequency(captured, 48000.0, 100.0, 2000.0, 5.0), 440.0, 8.8);

  EXPECT_EQ(pulse.pactl({"get-source-mute", PrivatePulseAudio::sourceName}), "Mute: no\n");
  pulse.pactl({"set-source-mute", PrivatePulseAudio::sourceName, "1"});
  EXPECT_EQ(pulse.pactl({"get-source-mute", PrivatePulseAudio::sourceName}), "Mute: yes\n");
}

}  // namespace
}  // namespace test_support::desktop
