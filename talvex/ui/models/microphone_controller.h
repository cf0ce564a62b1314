#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "talvex/core/main_executor.h"
#include "talvex/core/published.h"
#include "talvex/ui/models/audio_input_devices.h"

// Shows, and can change, the mute switch of the default input device. All
// knowledge comes from polling once a second: the sound system is never asked
// to report changes. A change made here is watched for 1.6 seconds, because
// another program may switch the device back.
namespace talvex {

// A mute change being confirmed.
struct MicrophoneMuteVerification {
  using Clock = std::chrono::steady_clock;

  struct Result {
    enum class Kind { pending, confirmed, failed };
    Kind kind = Kind::pending;
    std::string message;  // what went wrong, for failed

    static Result pending() { return {}; }
    static Result confirmed() { return {Kind::confirmed, {}}; }
    static Result failed(std::string message) { return {Kind::failed, std::move(message)}; }
    bool operator==(const Result&) const = default;
  };

  AudioDeviceId device = 0;  // the device whose mute was written
  bool requested = false;    // the value written
  Clock::time_point startedAt;

  // The verdict on one reading: `device` is the current default input device
  // and `muted` the value read from the changed device. The requested value
  // must show from 0.3 s on and still show at a reading at or after 1.5 s;
  // any reading from 0.3 s on that shows the other value fails the change.
  Result evaluate(std::optional<AudioDeviceId> device, std::optional<bool> muted, Clock::time_point now) const;
};

// Main thread only. Made through `make`: its periodic work holds it weakly
// and ends with it.
class MicrophoneController : public std::enable_shared_from_this<MicrophoneController> {
 public:
  using Clock = std::chrono::steady_clock;

  // `isOutsideMuteUtilityRunning` tells whether another program that keeps
  // the microphone's mute to itself runs (none is known on Linux, the
  // default answers false); `now` is the clock of the confirmation.
  static std::shared_ptr<MicrophoneController> make(
      MainExecutor& executor, std::shared_ptr<AudioInputDevices> devices,
      std::function<bool()> isOutsideMuteUtilityRunning = {}, std::function<Clock::time_point()> now = {});

  MicrophoneController(const MicrophoneController&) = delete;
  MicrophoneController& operator=(const MicrophoneController&) = delete;

  // Reads the state once and polls it every second; nothing when polling.
  void start();
  // Ends polling and any confirmation, then reads the state once more.
  void stop();
  // Re-reads everything and publishes it.
  void refresh();
  // Asks for the opposite mute value; true when it was written and its
  // confirmation started.
  bool toggle();

  // Mute of the shown device; none when it cannot be read or while a change
  // is being confirmed.
  const Published<std::optional<bool>>& isMuted() const { return isMuted_; }
  const Published<std::string>& deviceName() const { return deviceName_; }
  const Published<std::string>& status() const { return status_; }
  const Published<bool>& canToggle() const { return canToggle_; }
  // The last failure of a toggle or of its confirmation, until the next toggle.
  const Published<std::optional<std::string>>& lastActionError() const { return lastActionError_; }

 private:
  struct Key {};

 public:
  MicrophoneController(Key, MainExecutor& executor, std::shared_ptr<AudioInputDevices> devices,
                       std::function<bool()> isOutsideMuteUtilityRunning, std::function<Clock::time_point()> now);

 private:
  std::optional<AudioDeviceId> defaultInputDevice();
  std::optional<bool> readMute(AudioDeviceId device);
  std::optional<std::string> name(AudioDeviceId device);
  void unavailable(std::string message);
  void startVerificationTask();

  MainExecutor& executor_;
  std::shared_ptr<AudioInputDevices> devices_;
  std::function<bool()> isOutsideMuteUtilityRunning_;
  std::function<Clock::time_point()> now_;

  Published<std::optional<bool>> isMuted_{std::nullopt};
  Published<std::string> deviceName_{"Default microphone"};
  Published<std::string> status_{"Checking default microphone\u2026"};
  Published<bool> canToggle_{false};
  Published<std::optional<std::string>> lastActionError_{std::nullopt};
  AudioDeviceId deviceID_ = 0;
  MainTimer task_;
  MainTimer verificationTask_;
  std::optional<MicrophoneMuteVerification> verification_;
};

}  // namespace talvex
