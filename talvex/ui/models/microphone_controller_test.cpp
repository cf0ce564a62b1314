#include "talvex/ui/models/microphone_controller.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "talvex/core/manual_main_executor.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;
using Clock = MicrophoneController::Clock;
using Result = MicrophoneMuteVerification::Result;

const std::string deskName = "Desk Microphone";
const std::string headsetName = "Headset Microphone";
const std::string didNotKeep =
    "The microphone did not keep the requested mute state. Use your call app\u2019s mute control.";
const std::string defaultChanged = "Default microphone changed. Check its mute state.";
const std::string couldNotVerify = "Could not verify microphone mute. Use your call app\u2019s mute control.";
const std::string outsideUtility =
    "The microphone change did not stay applied. Another mute utility is running and may override it. Quit it to "
    "let Talvex control mute, or use that utility instead.";

struct FakeDevice {
  std::optional<std::string> name;
  bool hasMute = true;
  std::optional<std::uint32_t> mute = 0;
  std::optional<bool> settable = true;
  bool acceptsWrites = true;
};

class FakeDevices final : public AudioInputDevices {
 public:
  std::optional<AudioDeviceId> defaultInputDevice() override {
    ++questions;
    if (!scriptedDefaults.empty()) {
      const auto next = scriptedDefaults.front();
      scriptedDefaults.pop_front();
      return next;
    }
    return defaultDevice;
  }
  bool hasMute(AudioDeviceId device) override { return find(device) && find(device)->hasMute; }
  std::optional<std::uint32_t> readMute(AudioDeviceId device) override {
    ++questions;
    return find(device) ? find(device)->mute : std::nullopt;
  }
  std::optional<bool> isMuteSettable(AudioDeviceId device) override {
    return find(device) ? find(device)->settable : std::nullopt;
  }
  bool writeMute(AudioDeviceId device, std::uint32_t value) override {
    writes.emplace_back(device, value);
    FakeDevice* target = find(device);
    if (!target || !target->acceptsWrites) return false;
    if (applyWrites) target->mute = value;
    return true;
  }
  std::optional<std::string> name(AudioDeviceId device) override {
    return find(device) ? find(device)->name : std::nullopt;
  }

  FakeDevice* find(AudioDeviceId device) {
    const auto it = devices.find(device);
    return it == devices.end() ? nullptr : &it->second;
  }

  std::optional<AudioDeviceId> defaultDevice = 1;
  // Answers to the next default-device questions, before `defaultDevice`.
  std::deque<std::optional<AudioDeviceId>> scriptedDefaults;
  std::map<AudioDeviceId, FakeDevice> devices{{1, {deskName}}, {2, {headsetName}}};
  // A device that says yes to a write but has not applied it yet.
  bool applyWrites = true;
  std::vector<std::pair<AudioDeviceId, std::uint32_t>> writes;
  int questions = 0;
};

class MicrophoneControllerTest : public ::testing::Test {
 protected:
  void advanceTo(std::chrono::milliseconds moment) { executor.advance(moment - executor.now()); }

  ManualMainExecutor executor;
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
  bool outsideUtilityRunning = false;
  std::shared_ptr<MicrophoneController> controller = MicrophoneController::make(
      executor, devices, [this] { return outsideUtilityRunning; },
      [this] { return Clock::time_point(executor.now()); });
};

TEST_F(MicrophoneControllerTest, PublishesTheStateOfTheDefaultDevice) {
  struct Case {
    const char* situation;
    std::function<void(FakeDevices&)> arrange;
    std::string deviceName;
    std::string status;
    std::optional<bool> isMuted;
    bool canToggle;
  };
  const std::string unmuted = "Default microphone unmuted";
  const Case cases[] = {
      {"no default device", [](FakeDevices& d) { d.defaultDevice.reset(); }, "No default microphone",
       "Default microphone unavailable", std::nullopt, false},
      {"device id 0", [](FakeDevices& d) { d.defaultDevice = 0; }, "No default microphone",
       "Default microphone unavailable", std::nullopt, false},
      {"no mute switch", [](FakeDevices& d) { d.devices[1].hasMute = false; }, deskName,
       "This microphone does not support device mute", std::nullopt, false},
      {"mute unreadable", [](FakeDevices& d) { d.devices[1].mute.reset(); }, deskName,
       "Could not read microphone mute state", std::nullopt, false},
      {"mute value 2", [](FakeDevices& d) { d.devices[1].mute = 2; }, deskName,
       "Could not read microphone mute state", std::nullopt, false},
      {"default changed during the read", [](FakeDevices& d) { d.scriptedDefaults = {1, 2}; },
       "Default microphone changed", "Checking the new microphone\u2026", std::nullopt, false},
      {"default gone during the read", [](FakeDevices& d) { d.scriptedDefaults = {1, 0}; },
       "Default microphone changed", "Checking the new microphone\u2026", std::nullopt, false},
      {"not settable", [](FakeDevices& d) { d.devices[1].settable = false; }, deskName,
       "Microphone mute cannot be controlled on this device", false, false},
      {"settability unknown", [](FakeDevices& d) { d.devices[1].settable.reset(); }, deskName,
       "Microphone mute cannot be controlled on this device", false, false},
      {"settable, muted", [](FakeDevices& d) { d.devices[1].mute = 1; }, deskName, "Default microphone muted", true,
       true},
      {"settable, unmuted", [](FakeDevices&) {}, deskName, unmuted, false, true},
      {"no name", [](FakeDevices& d) { d.devices[1].name.reset(); }, "Default microphone", unmuted, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    // Each case starts from a healthy device, so every value must be written
    // by this refresh, not left over from the last.
    *devices = FakeDevices();
    controller->refresh();
    c.arrange(*devices);
    controller->refresh();
    EXPECT_EQ(controller->deviceName().get(), c.deviceName);
    EXPECT_EQ(controller->status().get(), c.status);
    EXPECT_EQ(controller->isMuted().get(), c.isMuted);
    EXPECT_EQ(controller->canToggle().get(), c.canToggle);
  }
}

TEST_F(MicrophoneControllerTest, EvaluateWaitsForTheChangeToSettleAndToHold) {
  const MicrophoneMuteVerification verification{.device = 3, .requested = true, .startedAt = Clock::time_point(10s)};
  const auto at = [](std::chrono::milliseconds elapsed) { return Clock::time_point(10s + elapsed); };
  EXPECT_EQ(verification.evaluate(3, false, at(299ms)), Result::pending());
  EXPECT_EQ(verification.evaluate(3, false, at(300ms)), Result::failed(didNotKeep));
  EXPECT_EQ(verification.evaluate(3, true, at(300ms)), Result::pending());
  EXPECT_EQ(verification.evaluate(3, true, at(1499ms)), Result::pending());
  EXPECT_EQ(verification.evaluate(3, true, at(1500ms)), Result::confirmed());
  EXPECT_EQ(verification.evaluate(4, true, at(1500ms)), Result::failed(defaultChanged));
  EXPECT_EQ(verification.evaluate(std::nullopt, true, at(100ms)), Result::failed(defaultChanged));
  EXPECT_EQ(verification.evaluate(3, std::nullopt, at(100ms)), Result::failed(couldNotVerify));
}

TEST_F(MicrophoneControllerTest, AChangeSeenFromTheSecondReadingIsConfirmedAtTheFirstRefreshFromOneAndAHalfSeconds) {
  controller->start();
  devices->applyWrites = false;
  ASSERT_TRUE(controller->toggle());
  EXPECT_EQ(devices->writes, (std::vector<std::pair<AudioDeviceId, std::uint32_t>>{{1, 1}}));
  EXPECT_EQ(controller->status().get(), "Confirming microphone change\u2026");
  EXPECT_EQ(controller->isMuted().get(), std::nullopt);
  EXPECT_FALSE(controller->canToggle().get());
  EXPECT_EQ(controller->deviceName().get(), deskName);

  advanceTo(300ms);  // the reading at 0.2 s is too early to count
  devices->devices[1].mute = 1;
  advanceTo(1590ms);
  EXPECT_EQ(controller->status().get(), "Confirming microphone change\u2026");
  const int questions = devices->questions;
  EXPECT_FALSE(controller->toggle());
  EXPECT_EQ(devices->questions, questions);
  EXPECT_EQ(devices->writes.size(), 1u);
  EXPECT_EQ(controller->lastActionError().get(), std::nullopt);

  advanceTo(1600ms);
  EXPECT_EQ(controller->status().get(), "Default microphone muted");
  EXPECT_EQ(controller->isMuted().get(), true);
  EXPECT_TRUE(controller->canToggle().get());
  EXPECT_EQ(controller->lastActionError().get(), std::nullopt);
  EXPECT_EQ(executor.delayedCount(), 1u);  // only the poll is left
}

TEST_F(MicrophoneControllerTest, AFailedConfirmationLeavesItsMessageUntilTheNextToggle) {
  struct Case {
    const char* situation;
    std::chrono::milliseconds when;
    std::function<void(FakeDevices&)> happen;
    std::string message;
  };
  const Case cases[] = {
      {"reverted after 1.0 s", 1000ms, [](FakeDevices& d) { d.devices[1].mute = 0; }, didNotKeep},
      {"old value at the first counted reading", 0ms, [](FakeDevices& d) { d.applyWrites = false; }, didNotKeep},
      {"default device switched", 600ms, [](FakeDevices& d) { d.defaultDevice = 2; }, defaultChanged},
      {"mute unreadable", 800ms, [](FakeDevices& d) { d.devices[1].mute = 7; }, couldNotVerify},
  };
  for (const bool utilityRunning : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.situation) + (utilityRunning ? ", with a mute utility" : ""));
      ManualMainExecutor executor;
      auto devices = std::make_shared<FakeDevices>();
      auto controller = MicrophoneController::make(
          executor, devices, [&] { return utilityRunning; }, [&] { return Clock::time_point(executor.now()); });
      controller->start();
      if (c.when == 0ms) c.happen(*devices);
      ASSERT_TRUE(controller->toggle());
      executor.advance(c.when);
      c.happen(*devices);
      // The device that only applies the write later fails all the same.
      executor.advance(c.when == 0ms ? 400ms : 200ms);
      devices->devices[1].mute = 1;
      EXPECT_EQ(controller->lastActionError().get(), utilityRunning ? outsideUtility : c.message);
      EXPECT_NE(controller->status().get(), "Confirming microphone change\u2026");
      executor.advance(2s);
      EXPECT_EQ(controller->lastActionError().get(), utilityRunning ? outsideUtility : c.message);
      if (c.message == defaultChanged) {
        EXPECT_EQ(controller->deviceName().get(), headsetName);
      }
      controller->toggle();
      EXPECT_EQ(controller->lastActionError().get(), std::nullopt);
    }
  }
}

TEST_F(MicrophoneControllerTest, AToggleThatCannotBeMadeSaysWhy) {
  struct Case {
    const char* situation;
    std::function<void(FakeDevices&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"not settable", [](FakeDevices& d) { d.devices[1].settable = false; },
       "Microphone mute cannot be controlled on this device"},
      {"no default device", [](FakeDevices& d) { d.defaultDevice.reset(); }, "Default microphone unavailable"},
      // The refresh asks twice; the toggle's own check then sees another device.
      {"default changed after the refresh", [](FakeDevices& d) { d.scriptedDefaults = {1, 1, 2}; },
       "Default microphone changed. Try again."},
      {"write refused", [](FakeDevices& d) { d.devices[1].acceptsWrites = false; },
       "Could not change microphone mute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    *devices = FakeDevices();
    c.arrange(*devices);
    EXPECT_FALSE(controller->toggle());
    EXPECT_EQ(controller->lastActionError().get(), c.error);
    EXPECT_EQ(controller->status().get(), c.error);
    EXPECT_EQ(executor.delayedCount(), 0u);  // no confirmation started
  }
}

TEST_F(MicrophoneControllerTest, PollsOnceASecondWithOneTaskThatEndsWithStopOrTheController) {
  const auto refreshes = [&] { return devices->questions; };
  controller->start();
  const int afterStart = refreshes();
  EXPECT_GT(afterStart, 0);
  controller->start();
  EXPECT_EQ(refreshes(), afterStart);
  executor.advance(1s);
  const int perRefresh = refreshes() - afterStart;
  executor.advance(2s);
  EXPECT_EQ(refreshes(), afterStart + 3 * perRefresh);

  devices->devices[1].mute = 1;
  controller->stop();
  EXPECT_EQ(controller->isMuted().get(), true);  // one last refresh
  const int afterStop = refreshes();
  executor.advance(3s);
  EXPECT_EQ(refreshes(), afterStop);

  controller->start();
  executor.advance(1s);
  EXPECT_EQ(refreshes(), afterStop + 2 * perRefresh);

  ASSERT_TRUE(controller->toggle());
  const int beforeEnd = refreshes();
  controller.reset();
  executor.advance(3s);
  EXPECT_EQ(refreshes(), beforeEnd);
  EXPECT_EQ(executor.delayedCount(), 0u);
}

}  // namespace
}  // namespace talvex
