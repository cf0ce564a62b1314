#include "talvex/ui/models/pulse_audio_input_devices.h"

#include <limits>

#include "platform/audio/pulse/pulse_sources.h"

namespace talvex {

namespace {

std::optional<std::uint32_t> sourceIndex(AudioDeviceId device) {
  if (device == 0) return std::nullopt;
  return device - 1;
}

std::optional<platform::audio::PulseSource> source(AudioDeviceId device) {
  const auto index = sourceIndex(device);
  if (!index) return std::nullopt;
  return platform::audio::pulseSource(*index);
}

}  // namespace

std::optional<AudioDeviceId> PulseAudioInputDevices::defaultInputDevice() {
  const std::optional<std::string> name = platform::audio::pulseDefaultSourceName();
  if (!name) return std::nullopt;
  if (name->empty()) return AudioDeviceId{0};
  const auto found = platform::audio::pulseSource(*name);
  // The default named a source that went away in between: there is none.
  if (!found) return AudioDeviceId{0};
  // The largest index has no identifier left; it stands for none.
  if (found->index >= std::numeric_limits<AudioDeviceId>::max()) return AudioDeviceId{0};
  return found->index + 1;
}

bool PulseAudioInputDevices::hasMute(AudioDeviceId device) { return device != 0; }

std::optional<std::uint32_t> PulseAudioInputDevices::readMute(AudioDeviceId device) {
  const auto found = source(device);
  if (!found) return std::nullopt;
  return found->muted ? 1u : 0u;
}

std::optional<bool> PulseAudioInputDevices::isMuteSettable(AudioDeviceId device) {
  if (device == 0) return std::nullopt;
  return true;
}

bool PulseAudioInputDevices::writeMute(AudioDeviceId device, std::uint32_t value) {
  const auto index = sourceIndex(device);
  if (!index || value > 1) return false;
  return platform::audio::pulseSetSourceMute(*index, value == 1);
}

std::optional<std::string> PulseAudioInputDevices::name(AudioDeviceId device) {
  const auto found = source(device);
  if (!found || found->description.empty()) return std::nullopt;
  return found->description;
}

}  // namespace talvex
