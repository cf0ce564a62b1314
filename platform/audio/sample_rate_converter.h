#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_format.h"
#include "platform/audio/pcm_buffer.h"

// Converts PCM audio from one format to another: sample type, channel count
// and sample rate (resampling by libsoxr).
//
// Channels, from C input channels to M output channels:
//   - M == C: each channel is kept as it is;
//   - M == 1: the channels are averaged: summed in channel order in single
//     precision, then multiplied by 1/C (so a stereo pair becomes (L+R)/2);
//   - C == 1: the one channel is copied to every output channel;
//   - otherwise output channel i takes input channel i, and output channels
//     beyond C are silent.
// Folding happens before resampling, which is linear, so the order does not
// change the result beyond rounding.
//
// The output format must be 32-bit float, non-interleaved. The input may be
// any PCM format.
namespace platform::audio {

enum class ConverterInputStatus : int { haveData = 0, noDataNow = 1, endOfStream = 2 };
enum class ConverterOutputStatus : int { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

// The resampler's filter design. libsoxr recipes:
//   normal        linear phase
//   mastering     linear phase with a steep filter (passband kept closer to Nyquist)
//   minimumPhase  minimum phase (lower latency, no pre-ringing)
enum class SampleRateConverterAlgorithm { normal, mastering, minimumPhase };

// Quality values 0 ... 127. libsoxr recipes: 127 very high (28-bit),
// 96 ... 126 high (20-bit), 64 ... 95 medium, 32 ... 63 low, below 32 quick
// (cubic). Named values:
inline constexpr int kConverterQualityMin = 0;
inline constexpr int kConverterQualityLow = 0x20;
inline constexpr int kConverterQualityMedium = 0x40;
inline constexpr int kConverterQualityHigh = 0x60;
inline constexpr int kConverterQualityMax = 0x7F;

// Asked for input each time the converter needs more. `frameCount` is a hint
// of how much would fill the output; the block may hand over any amount. It
// returns the buffer (in the converter's input format) with status haveData,
// or nullptr with noDataNow or endOfStream. After endOfStream the converter
// flushes what its filter still holds and asks no more.
using ConverterInputBlock = std::function<const PCMBuffer*(std::uint32_t frameCount, ConverterInputStatus& status)>;

class SampleRateConverter {
 public:
  // nullptr when the output is not 32-bit float non-interleaved, or the
  // resampler cannot be made for the two rates.
  static std::unique_ptr<SampleRateConverter> create(const AudioFormat& input, const AudioFormat& output);
  ~SampleRateConverter();

  const AudioFormat& inputFormat() const { return input_; }
  const AudioFormat& outputFormat() const { return output_; }

  // Settings take effect at the first conversion; defaults: normal, high.
  void setAlgorithm(SampleRateConverterAlgorithm algorithm) { algorithm_ = algorithm; }
  SampleRateConverterAlgorithm algorithm() const { return algorithm_; }
  void setQuality(int quality) { quality_ = quality; }
  int quality() const { return quality_; }

  // Fills `output` from frame 0 up to its capacity, pulling input as needed.
  // Returns haveData when output was produced and the stream goes on;
  // inputRanDry when the block had nothing now (output may hold frames);
  // endOfStream once the input ended and everything was delivered (the last
  // frames may come with it; later calls deliver nothing); error with a
  // description in `error` (an input buffer of the wrong format, a resampler
  // failure).
  ConverterOutputStatus convert(PCMBuffer& output, std::optional<std::string>& error,
                                const ConverterInputBlock& inputBlock);

 private:
  struct Impl;
  SampleRateConverter(const AudioFormat& input, const AudioFormat& output);

  AudioFormat input_;
  AudioFormat output_;
  SampleRateConverterAlgorithm algorithm_ = SampleRateConverterAlgorithm::normal;
  int quality_ = kConverterQualityHigh;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
