#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio/audio_format.h"
#include "platform/audio/pcm_buffer.h"

// One block of captured audio as the capture pipeline hands it over.
namespace platform::audio {

// How the captured bytes are laid out. It may describe something that is not
// a usable format (a zero rate, no channels); AudioFormat::make refuses those.
struct StreamDescription {
  AudioCommonFormat commonFormat = AudioCommonFormat::pcmFloat32;
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  bool interleaved = true;

  std::optional<AudioFormat> makeFormat() const {
    return AudioFormat::make(commonFormat, sampleRate, channelCount, interleaved);
  }
  bool operator==(const StreamDescription&) const = default;
};

struct SampleBuffer {
  // Absent when the capture delivered no valid format description.
  std::optional<StreamDescription> formatDescription;
  // Frames in `data`.
  std::int64_t numSamples = 0;
  // Interleaved: frame after frame. Non-interleaved: channel plane after
  // channel plane, each numSamples long.
  std::vector<std::byte> data;
};

// Status codes of copyPCMData.
inline constexpr std::int32_t kSampleBufferNoError = 0;
inline constexpr std::int32_t kSampleBufferErrorNoFormat = -12001;
inline constexpr std::int32_t kSampleBufferErrorOutOfRange = -12002;
inline constexpr std::int32_t kSampleBufferErrorDataTooShort = -12003;
inline constexpr std::int32_t kSampleBufferErrorFormatMismatch = -12004;

// Copies frames [frameOffset, frameOffset + frameCount) of `sampleBuffer`
// into `destination` (which must have its format and room for the frames)
// from frame 0 on. Returns 0 or one of the error codes above.
std::int32_t copyPCMData(const SampleBuffer& sampleBuffer, std::int64_t frameOffset, std::int64_t frameCount,
                         PCMBuffer& destination);

}  // namespace platform::audio
