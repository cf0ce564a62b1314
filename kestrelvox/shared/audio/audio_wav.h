#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Synthesized speech as the bytes of a WAV file: a 44-byte header and 16-bit
// mono PCM, all little-endian.
namespace kestrelvox {

struct AudioWAV {
  // With `normalize`, the peak is scaled to full scale first (an all-zero
  // input stays zero). Samples are clamped to [-1, 1] and scaled by 32767,
  // truncating toward zero; NaN becomes 32767.
  //
  // Throws std::invalid_argument when the header cannot hold the values: a
  // sample rate that is not finite, negative, or whose byte rate (twice the
  // rate) does not fit 32 bits, or more samples than the 32-bit sizes allow.
  static std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize);
};

}  // namespace kestrelvox
