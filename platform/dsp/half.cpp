#include "platform/dsp/half.h"

#include <bit>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace platform::dsp {

HalfBits floatToHalf(float value) {
  const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (f >> 16) & 0x8000u;
  const std::uint32_t exponent = (f >> 23) & 0xFFu;
  std::uint32_t mantissa = f & 0x7FFFFFu;

  if (exponent == 0xFFu) {
    if (mantissa == 0) return static_cast<HalfBits>(sign | 0x7C00u);
    // Keep the top payload bits and force the quiet bit so the result stays NaN.
    return static_cast<HalfBits>(sign | 0x7C00u | 0x0200u | (mantissa >> 13));
  }

  const int halfExponent = static_cast<int>(exponent) - 127 + 15;
  if (halfExponent >= 31) return static_cast<HalfBits>(sign | 0x7C00u);

  if (halfExponent <= 0) {
    // Subnormal half (or zero): shift the mantissa with its implicit bit in.
    if (halfExponent < -10) return static_cast<HalfBits>(sign);
    mantissa |= 0x800000u;
    const int shift = 14 - halfExponent;  // 14..24
    const std::uint32_t truncated = mantissa >> shift;
    const std::uint32_t remainder = mantissa & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1);
    std::uint32_t result = truncated;
    if (remainder > halfway || (remainder == halfway && (truncated & 1u))) ++result;
    // A carry out of the subnormal range lands exactly on the smallest normal.
    return static_cast<HalfBits>(sign | result);
  }

  std::uint32_t result = (static_cast<std::uint32_t>(halfExponent) << 10) | (mantissa >> 13);
  const std::uint32_t remainder = mantissa & 0x1FFFu;
  if (remainder > 0x1000u || (remainder == 0x1000u && (result & 1u))) ++result;
  // A carry may ripple into the exponent, up to infinity; both are correct.
  return static_cast<HalfBits>(sign | result);
}

float halfToFloat(HalfBits bits) {
  const std::uint32_t sign = (static_cast<std::uint32_t>(bits) & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
  std::uint32_t mantissa = bits & 0x3FFu;
  std::uint32_t f;
  if (exponent == 0x1Fu) {
    f = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    f = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    f = sign;
  } else {
    // Normalise the subnormal: find its leading bit.
    int e = -1;
    do {
      ++e;
      mantissa <<= 1;
    } while ((mantissa & 0x400u) == 0);
    f = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mantissa & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(f);
}

#if defined(__x86_64__)

namespace {

// The processor's own conversions (F16C) give the same results as the
// scalar code above: round to nearest even, subnormals kept, NaN quieted.
bool hasF16c() {
  static const bool supported = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool osSavesRegisters = (c & (1u << 27)) != 0, avx = (c & (1u << 28)) != 0, f16c = (c & (1u << 29)) != 0;
    if (!osSavesRegisters || !avx || !f16c) return false;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (low & 6u) == 6u;  // the SSE and AVX register state is enabled
  }();
  return supported;
}

__attribute__((target("avx,f16c"))) std::size_t floatToHalfF16c(const float* source, HalfBits* destination,
                                                                 std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 v = _mm256_loadu_ps(source + i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
  }
  return i;
}

__attribute__((target("avx,f16c"))) std::size_t halfToFloatF16c(const HalfBits* source, float* destination,
                                                                 std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
    _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(h));
  }
  return i;
}

}  // namespace

#endif

void floatToHalf(const float* source, HalfBits* destination, std::size_t count) {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (hasF16c()) i = floatToHalfF16c(source, destination, count);
#endif
  for (; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

void halfToFloat(const HalfBits* source, float* destination, std::size_t count) {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (hasF16c()) i = halfToFloatF16c(source, destination, count);
#endif
  for (; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

}  // namespace platform::dsp
