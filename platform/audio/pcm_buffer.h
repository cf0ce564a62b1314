#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio/audio_format.h"

namespace platform::audio {

// A block of PCM audio in one format, allocated once at its frame capacity.
//
// Non-interleaved formats keep one plane per channel; interleaved formats
// keep one plane holding frame after frame. The typed accessors return the
// plane pointers for the buffer's own sample type and nullptr for any other
// type, so `floatChannelData()` is non-null only for 32-bit float buffers.
// Moving a buffer keeps its planes; copying is not allowed (use copyFrom).
class PCMBuffer {
 public:
  // No value when the capacity cannot be allocated.
  static std::optional<PCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

  PCMBuffer(PCMBuffer&&) noexcept = default;
  PCMBuffer& operator=(PCMBuffer&&) noexcept = default;
  PCMBuffer(const PCMBuffer&) = delete;
  PCMBuffer& operator=(const PCMBuffer&) = delete;

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Throws std::out_of_range above the capacity.
  void setFrameLength(std::uint32_t frames);

  std::uint32_t planeCount() const { return static_cast<std::uint32_t>(rawPlanes_.size()); }
  // Samples between two frames within a plane: the channel count when
  // interleaved, else 1.
  std::uint32_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

  float* const* floatChannelData() const { return floatPlanes_.empty() ? nullptr : floatPlanes_.data(); }
  double* const* doubleChannelData() const { return doublePlanes_.empty() ? nullptr : doublePlanes_.data(); }
  std::int16_t* const* int16ChannelData() const { return int16Planes_.empty() ? nullptr : int16Planes_.data(); }
  std::int32_t* const* int32ChannelData() const { return int32Planes_.empty() ? nullptr : int32Planes_.data(); }

  // Channel `channel`, frames [0, frames), as floats in [-1, 1) for integer
  // types (divided by 2^15 or 2^31), unchanged for float types.
  void copyChannelAsFloat(std::uint32_t channel, float* destination, std::uint32_t frames) const;

 private:
  PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

  AudioFormat format_;
  std::uint32_t frameCapacity_ = 0;
  std::uint32_t frameLength_ = 0;
  std::vector<std::byte> storage_;
  std::vector<std::byte*> rawPlanes_;
  std::vector<float*> floatPlanes_;
  std::vector<double*> doublePlanes_;
  std::vector<std::int16_t*> int16Planes_;
  std::vector<std::int32_t*> int32Planes_;
};

}  // namespace platform::audio
