#include "talvex/ui/models/pulse_audio_input_devices.h"

#include <gtest/gtest.h>

#include "talvex/core/manual_main_executor.h"
#include "talvex/ui/models/microphone_controller.h"
#include "test_support/desktop/private_pulse_audio.h"

// The mute control against a real sound server. The server's state is real;
// the controller's time is the manual executor's, so a confirmation takes no
// wall-clock time.
namespace talvex {
namespace {

using namespace std::chrono_literals;
using test_support::desktop::PrivatePulseAudio;

class PulseAudioMicrophoneTest : public ::testing::Test {
 protected:
  std::string sourceMute() { return pulse.pactl({"get-source-mute", PrivatePulseAudio::sourceName}); }

  PrivatePulseAudio pulse;
  ManualMainExecutor executor;
  std::shared_ptr<MicrophoneController> controller = MicrophoneController::make(
      executor, std::make_shared<PulseAudioInputDevices>(), {},
      [this] { return MicrophoneController::Clock::time_point(executor.now()); });
};

TEST_F(PulseAudioMicrophoneTest, ReadsTheNullSourceAndConfirmsAToggle) {
  controller->start();
  EXPECT_EQ(controller->deviceName().get(), PrivatePulseAudio::sourceDescription);
  EXPECT_EQ(controller->isMuted().get(), false);
  EXPECT_TRUE(controller->canToggle().get());
  EXPECT_EQ(controller->status().get(), "Default microphone unmuted");

  ASSERT_TRUE(controller->toggle());
  EXPECT_EQ(sourceMute(), "Mute: yes\n");
  executor.advance(1600ms);
  EXPECT_EQ(controller->status().get(), "Default microphone muted");
  EXPECT_EQ(controller->isMuted().get(), true);
  EXPECT_EQ(controller->lastActionError().get(), std::nullopt);

  pulse.pactl({"set-source-mute", PrivatePulseAudio::sourceName, "0"});
  executor.advance(1s);
  EXPECT_EQ(controller->isMuted().get(), false);
}

TEST_F(PulseAudioMicrophoneTest, AMuteSetBackByAnotherProgramFailsTheConfirmation) {
  controller->start();
  ASSERT_TRUE(controller->toggle());
  executor.advance(400ms);
  EXPECT_EQ(controller->status().get(), "Confirming microphone change\u2026");
  pulse.pactl({"set-source-mute", PrivatePulseAudio::sourceName, "0"});
  executor.advance(200ms);
  EXPECT_EQ(controller->lastActionError().get(),
            "The microphone did not keep the requested mute state. Use your call app\u2019s mute control.");
  EXPECT_EQ(controller->status().get(), "Default microphone unmuted");
}

TEST_F(PulseAudioMicrophoneTest, ASwitchOfTheDefaultSourceFailsTheConfirmation) {
  controller->start();
  ASSERT_TRUE(controller->toggle());
  executor.advance(400ms);
  pulse.pactl({"set-default-source", PrivatePulseAudio::sinkMonitorName});
  executor.advance(200ms);
  EXPECT_EQ(controller->lastActionError().get(), "Default microphone changed. Check its mute state.");
  EXPECT_NE(controller->deviceName().get(), PrivatePulseAudio::sourceDescription);
  EXPECT_EQ(controller->isMuted().get(), false);
}

TEST(PulseAudioInputDevicesTest, NoServerMeansNoDefaultMicrophone) {
  setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  ManualMainExecutor executor;
  const auto controller = MicrophoneController::make(executor, std::make_shared<PulseAudioInputDevices>());
  controller->refresh();
  EXPECT_EQ(controller->deviceName().get(), "No default microphone");
  EXPECT_EQ(controller->status().get(), "Default microphone unavailable");
  EXPECT_FALSE(controller->toggle());
  unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace talvex
