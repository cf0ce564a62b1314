#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The sound system's input devices as the microphone mute control reads them:
// each question answered as the system answers it, without interpretation, so
// that the controller alone decides what an odd answer means.
namespace talvex {

// A device's identifier; 0 is no device.
using AudioDeviceId = std::uint32_t;

class AudioInputDevices {
 public:
  virtual ~AudioInputDevices() = default;

  // The default input device; none when the question fails.
  virtual std::optional<AudioDeviceId> defaultInputDevice() = 0;
  // Whether the device has a mute switch at all.
  virtual bool hasMute(AudioDeviceId device) = 0;
  // The mute switch's raw value (0 off, 1 on from a well-behaved system);
  // none when the question fails.
  virtual std::optional<std::uint32_t> readMute(AudioDeviceId device) = 0;
  // Whether the mute switch can be written; none when the question fails.
  virtual std::optional<bool> isMuteSettable(AudioDeviceId device) = 0;
  // Writes the mute switch; false when the system refuses.
  virtual bool writeMute(AudioDeviceId device, std::uint32_t value) = 0;
  // The name people read; none when the question fails.
  virtual std::optional<std::string> name(AudioDeviceId device) = 0;
};

}  // namespace talvex
