#pragma once

#include <cstddef>
#include <cstdint>

// IEEE 754 binary16 conversion. Half values travel as their raw 16-bit
// patterns because not every supported compiler offers a native half type on
// this target.
namespace platform::dsp {

using HalfBits = std::uint16_t;

// Rounds to nearest, ties to even; overflow becomes infinity, tiny values
// become subnormals or signed zero, NaN stays NaN (quiet, payload kept where
// it fits).
HalfBits floatToHalf(float value);
// Exact widening; every half value is representable as a float.
float halfToFloat(HalfBits bits);

// Planar conversions over `count` consecutive values.
void floatToHalf(const float* source, HalfBits* destination, std::size_t count);
void halfToFloat(const HalfBits* source, float* destination, std::size_t count);

}  // namespace platform::dsp
