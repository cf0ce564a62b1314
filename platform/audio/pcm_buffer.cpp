#include "platform/audio/pcm_buffer.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace platform::audio {

std::optional<PCMBuffer> PCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
  try {
    return PCMBuffer(format, frameCapacity);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

PCMBuffer::PCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  const std::size_t sampleBytes = bytesPerSample(format.commonFormat());
  const std::size_t planes = format.isInterleaved() ? 1 : format.channelCount();
  const std::size_t planeSamples =
      static_cast<std::size_t>(frameCapacity) * (format.isInterleaved() ? format.channelCount() : 1);
  const std::size_t planeBytes = planeSamples * sampleBytes;
  storage_.resize(planeBytes * planes);
  for (std::size_t p = 0; p < planes; ++p) {
    std::byte* plane = storage_.data() + p * planeBytes;
    rawPlanes_.push_back(plane);
    switch (format.commonFormat()) {
      case AudioCommonFormat::pcmFloat32: floatPlanes_.push_back(reinterpret_cast<float*>(plane)); break;
      case AudioCommonFormat::pcmFloat64: doublePlanes_.push_back(reinterpret_cast<double*>(plane)); break;
      case AudioCommonFormat::pcmInt16: int16Planes_.push_back(reinterpret_cast<std::int16_t*>(plane)); break;
      case AudioCommonFormat::pcmInt32: int32Planes_.push_back(reinterpret_cast<std::int32_t*>(plane)); break;
      case AudioCommonFormat::otherFormat: break;
    }
  }
}

void PCMBuffer::setFrameLength(std::uint32_t frames) {
  if (frames > frameCapacity_) throw std::out_of_range("PCMBuffer frame length exceeds its capacity");
  frameLength_ = frames;
}

void PCMBuffer::copyChannelAsFloat(std::uint32_t channel, float* destination, std::uint32_t frames) const {
  if (channel >= format_.channelCount() || frames > frameCapacity_) {
    throw std::out_of_range("PCMBuffer channel or frame count out of range");
  }
  const std::size_t step = stride();
  const std::size_t plane = format_.isInterleaved() ? 0 : channel;
  const std::size_t first = format_.isInterleaved() ? channel : 0;
  switch (format_.commonFormat()) {
    case AudioCommonFormat::pcmFloat32: {
      const float* source = floatPlanes_[plane] + first;
      if (step == 1) {
        if (frames > 0) std::memcpy(destination, source, frames * sizeof(float));
        break;
      }
      for (std::uint32_t i = 0; i < frames; ++i) destination[i] = source[i * step];
      break;
    }
    case AudioCommonFormat::pcmFloat64: {
      const double* source = doublePlanes_[plane] + first;
      for (std::uint32_t i = 0; i < frames; ++i) destination[i] = static_cast<float>(source[i * step]);
      break;
    }
    case AudioCommonFormat::pcmInt16: {
      const std::int16_t* source = int16Planes_[plane] + first;
      for (std::uint32_t i = 0; i < frames; ++i) destination[i] = static_cast<float>(source[i * step]) * (1.0f / 32768.0f);
      break;
    }
    case AudioCommonFormat::pcmInt32: {
      const std::int32_t* source = int32Planes_[plane] + first;
      for (std::uint32_t i = 0; i < frames; ++i) {
        destination[i] = static_cast<float>(static_cast<double>(source[i * step]) * (1.0 / 2147483648.0));
      }
      break;
    }
    case AudioCommonFormat::otherFormat: break;
  }
}

}  // namespace platform::audio
