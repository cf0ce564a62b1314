#include "platform/audio/audio_format.h"

#include <charconv>
#include <cmath>

namespace platform::audio {

std::size_t bytesPerSample(AudioCommonFormat format) {
  switch (format) {
    case AudioCommonFormat::pcmFloat32: return 4;
    case AudioCommonFormat::pcmFloat64: return 8;
    case AudioCommonFormat::pcmInt16: return 2;
    case AudioCommonFormat::pcmInt32: return 4;
    case AudioCommonFormat::otherFormat: return 0;
  }
  return 0;
}

std::optional<AudioFormat> AudioFormat::make(AudioCommonFormat commonFormat, double sampleRate,
                                             std::uint32_t channelCount, bool interleaved) {
  if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
  if (channelCount == 0 || channelCount > 1024) return std::nullopt;
  if (bytesPerSample(commonFormat) == 0) return std::nullopt;
  return AudioFormat(commonFormat, sampleRate, channelCount, interleaved);
}

std::string AudioFormat::description() const {
  const char* type = "";
  switch (commonFormat_) {
    case AudioCommonFormat::pcmFloat32: type = "Float32"; break;
    case AudioCommonFormat::pcmFloat64: type = "Float64"; break;
    case AudioCommonFormat::pcmInt16: type = "Int16"; break;
    case AudioCommonFormat::pcmInt32: type = "Int32"; break;
    case AudioCommonFormat::otherFormat: type = "other"; break;
  }
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, sampleRate_);
  const std::string rateText(text, result.ptr);
  return std::to_string(channelCount_) + " ch, " + rateText + " Hz, " + type +
         (interleaved_ ? ", interleaved" : ", non-interleaved");
}

}  // namespace platform::audio
