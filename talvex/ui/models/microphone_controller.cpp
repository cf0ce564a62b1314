#include "talvex/ui/models/microphone_controller.h"

#include <utility>

namespace talvex {

namespace {

using namespace std::chrono_literals;

constexpr auto pollInterval = 1s;
constexpr auto verificationInterval = 200ms;
constexpr int verificationReadings = 8;
// A change needs this long to reach the device before a reading counts...
constexpr auto settleTime = 300ms;
// ...and must still show at a reading this late to count as kept.
constexpr auto holdTime = 1500ms;

const char* const confirmingText = "Confirming microphone change\u2026";
const char* const outsideUtilityText =
    "The microphone change did not stay applied. Another mute utility is running and may override it. Quit it to "
    "let Talvex control mute, or use that utility instead.";

}  // namespace

MicrophoneMuteVerification::Result MicrophoneMuteVerification::evaluate(std::optional<AudioDeviceId> current,
                                                                        std::optional<bool> muted,
                                                                        Clock::time_point now) const {
  if (!current || *current != device) return Result::failed("Default microphone changed. Check its mute state.");
  if (!muted) return Result::failed("Could not verify microphone mute. Use your call app\u2019s mute control.");
  const Clock::duration elapsed = now - startedAt;
  if (elapsed < settleTime) return Result::pending();
  if (*muted == requested) return elapsed >= holdTime ? Result::confirmed() : Result::pending();
  return Result::failed("The microphone did not keep the requested mute state. Use your call app\u2019s mute control.");
}

std::shared_ptr<MicrophoneController> MicrophoneController::make(
    MainExecutor& executor, std::shared_ptr<AudioInputDevices> devices,
    std::function<bool()> isOutsideMuteUtilityRunning, std::function<Clock::time_point()> now) {
  return std::make_shared<MicrophoneController>(Key{}, executor, std::move(devices),
                                                std::move(isOutsideMuteUtilityRunning), std::move(now));
}

MicrophoneController::MicrophoneController(Key, MainExecutor& executor, std::shared_ptr<AudioInputDevices> devices,
                                           std::function<bool()> isOutsideMuteUtilityRunning,
                                           std::function<Clock::time_point()> now)
    : executor_(executor),
      devices_(std::move(devices)),
      isOutsideMuteUtilityRunning_(isOutsideMuteUtilityRunning ? std::move(isOutsideMuteUtilityRunning)
                                                                : std::function<bool()>([] { return false; })),
      now_(now ? std::move(now) : std::function<Clock::time_point()>(&Clock::now)) {}

std::optional<AudioDeviceId> MicrophoneController::defaultInputDevice() {
  const std::optional<AudioDeviceId> device = devices_->defaultInputDevice();
  if (!device || *device == 0) return std::nullopt;
  return device;
}

std::optional<bool> MicrophoneController::readMute(AudioDeviceId device) {
  const std::optional<std::uint32_t> value = devices_->readMute(device);
  if (!value) return std::nullopt;
  if (*value == 0) return false;
  if (*value == 1) return true;
  return std::nullopt;
}

std::optional<std::string> MicrophoneController::name(AudioDeviceId device) { return devices_->name(device); }

void MicrophoneController::unavailable(std::string message) {
  isMuted_.set(std::nullopt);
  canToggle_.set(false);
  status_.set(std::move(message));
}

void MicrophoneController::start() {
  if (task_.active()) return;
  refresh();
  task_ = executor_.scheduleRepeating(pollInterval, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->refresh();
  });
}

void MicrophoneController::stop() {
  task_.cancel();
  verificationTask_.cancel();
  verification_.reset();
  refresh();
}

void MicrophoneController::refresh() {
  if (verification_) {
    const std::optional<AudioDeviceId> current = defaultInputDevice();
    const std::optional<bool> muted = readMute(verification_->device);
    const auto result = verification_->evaluate(current, muted, now_());
    switch (result.kind) {
      case MicrophoneMuteVerification::Result::Kind::pending:
        isMuted_.set(std::nullopt);
        canToggle_.set(false);
        status_.set(confirmingText);
        return;
      case MicrophoneMuteVerification::Result::Kind::confirmed:
        verification_.reset();
        break;
      case MicrophoneMuteVerification::Result::Kind::failed:
        verification_.reset();
        lastActionError_.set(isOutsideMuteUtilityRunning_() ? std::string(outsideUtilityText) : result.message);
        break;
    }
  }

  const std::optional<AudioDeviceId> device = defaultInputDevice();
  if (!device) {
    deviceID_ = 0;
    deviceName_.set("No default microphone");
    unavailable("Default microphone unavailable");
    return;
  }
  deviceID_ = *device;
  deviceName_.set(name(*device).value_or("Default microphone"));

  if (!devices_->hasMute(*device)) {
    unavailable("This microphone does not support device mute");
    return;
  }
  const std::optional<bool> muted = readMute(*device);
  if (!muted) {
    unavailable("Could not read microphone mute state");
    return;
  }

  const bool settable = devices_->isMuteSettable(*device).value_or(false);
  if (defaultInputDevice() != device) {
    // Read from one device while another became the default: say nothing of
    // either; the next poll shows the new one.
    deviceID_ = 0;
    deviceName_.set("Default microphone changed");
    unavailable("Checking the new microphone\u2026");
    return;
  }
  isMuted_.set(*muted);
  canToggle_.set(settable);
  if (settable) {
    status_.set(*muted ? "Default microphone muted" : "Default microphone unmuted");
  } else {
    status_.set("Microphone mute cannot be controlled on this device");
  }
}

bool MicrophoneController::toggle() {
  if (verification_) return false;
  lastActionError_.set(std::nullopt);
  refresh();
  if (!canToggle_.get() || !isMuted_.get()) {
    lastActionError_.set(status_.get());
    return false;
  }
  const std::optional<AudioDeviceId> device = defaultInputDevice();
  if (!device || *device != deviceID_) {
    refresh();
    status_.set("Default microphone changed. Try again.");
    lastActionError_.set(status_.get());
    return false;
  }
  const bool requested = !*isMuted_.get();
  if (!devices_->writeMute(deviceID_, requested ? 1 : 0)) {
    refresh();
    status_.set("Could not change microphone mute");
    lastActionError_.set(status_.get());
    return false;
  }
  verification_ = MicrophoneMuteVerification{.device = deviceID_, .requested = requested, .startedAt = now_()};
  isMuted_.set(std::nullopt);
  canToggle_.set(false);
  status_.set(confirmingText);
  startVerificationTask();
  return true;
}

void MicrophoneController::startVerificationTask() {
  verificationTask_.cancel();
  verificationTask_ =
      executor_.scheduleRepeating(verificationInterval, [weak = weak_from_this(), readings = 0]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        if (!self->verification_) {
          self->verificationTask_.cancel();
          return;
        }
        self->refresh();
        // A verification still pending now is judged by the next poll.
        if (++readings >= verificationReadings) self->verificationTask_.cancel();
      });
}

}  // namespace talvex
