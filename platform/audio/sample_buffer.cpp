#include "platform/audio/sample_buffer.h"

#include <cstring>

namespace platform::audio {

std::int32_t copyPCMData(const SampleBuffer& sampleBuffer, std::int64_t frameOffset, std::int64_t frameCount,
                         PCMBuffer& destination) {
  if (!sampleBuffer.formatDescription) return kSampleBufferErrorNoFormat;
  const auto format = sampleBuffer.formatDescription->makeFormat();
  if (!format || !(*format == destination.format())) return kSampleBufferErrorFormatMismatch;
  if (frameOffset < 0 || frameCount < 0 || sampleBuffer.numSamples < 0 ||
      frameOffset + frameCount > sampleBuffer.numSamples || frameCount > destination.frameCapacity()) {
    return kSampleBufferErrorOutOfRange;
  }
  const std::size_t sampleBytes = bytesPerSample(format->commonFormat());
  const std::size_t channels = format->channelCount();
  const std::size_t frames = static_cast<std::size_t>(sampleBuffer.numSamples);
  if (sampleBuffer.data.size() < frames * channels * sampleBytes) return kSampleBufferErrorDataTooShort;
  const auto planeOf = [&](std::uint32_t p) -> std::byte* {
    switch (format->commonFormat()) {
      case AudioCommonFormat::pcmFloat32: return reinterpret_cast<std::byte*>(destination.floatChannelData()[p]);
      case AudioCommonFormat::pcmFloat64: return reinterpret_cast<std::byte*>(destination.doubleChannelData()[p]);
      case AudioCommonFormat::pcmInt16: return reinterpret_cast<std::byte*>(destination.int16ChannelData()[p]);
      case AudioCommonFormat::pcmInt32: return reinterpret_cast<std::byte*>(destination.int32ChannelData()[p]);
      case AudioCommonFormat::otherFormat: break;
    }
    return nullptr;
  };
  if (frameCount == 0) return kSampleBufferNoError;
  const std::size_t offset = static_cast<std::size_t>(frameOffset);
  const std::size_t count = static_cast<std::size_t>(frameCount);
  if (format->isInterleaved()) {
    std::memcpy(planeOf(0), sampleBuffer.data.data() + offset * channels * sampleBytes, count * channels * sampleBytes);
  } else {
    for (std::uint32_t c = 0; c < channels; ++c) {
      std::memcpy(planeOf(c), sampleBuffer.data.data() + (c * frames + offset) * sampleBytes, count * sampleBytes);
    }
  }
  return kSampleBufferNoError;
}

}  // namespace platform::audio
