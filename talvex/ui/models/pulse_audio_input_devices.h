#pragma once

#include "talvex/ui/models/audio_input_devices.h"

// The input devices of the sound server, through the PulseAudio protocol
// (PulseAudio, or PipeWire's pulse server).
namespace talvex {

// The default input device is the server's default source. A device's
// identifier is its source index + 1, so that 0 keeps meaning none. Every
// source has a mute switch that can be written; its name is the source's
// description. A server that cannot be reached answers every question with
// a failure.
class PulseAudioInputDevices final : public AudioInputDevices {
 public:
  std::optional<AudioDeviceId> defaultInputDevice() override;
  bool hasMute(AudioDeviceId device) override;
  std::optional<std::uint32_t> readMute(AudioDeviceId device) override;
  std::optional<bool> isMuteSettable(AudioDeviceId device) override;
  bool writeMute(AudioDeviceId device, std::uint32_t value) override;
  std::optional<std::string> name(AudioDeviceId device) override;
};

}  // namespace talvex
