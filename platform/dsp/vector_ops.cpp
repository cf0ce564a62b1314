#include "platform/dsp/vector_ops.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/dsp/dispatch.h"

namespace platform::dsp {

void copy(const float* source, float* destination, std::size_t count) {
  if (count > 0) std::memcpy(destination, source, count * sizeof(float));
}

void clear(float* destination, std::size_t count) {
  if (count > 0) std::memset(destination, 0, count * sizeof(float));
}

void fill(float* destination, std::size_t count, float value) {
  for (std::size_t i = 0; i < count; ++i) destination[i] = value;
}

void scaledAdd(const float* a, float scale, const float* b, float* result, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) result[i] = a[i] * scale + b[i];
}

namespace {

// ln(x) = e * ln2 + ln(1 + f) with 1 + f in [sqrt(1/2), sqrt(2)), and
// ln(1 + f) = 2 atanh(s) with s = f / (2 + f), |s| < 0.172, summed as
// f - f^2/2 + s (f^2/2 + R(s^2)) so that the rounding of s hardly shows.
//
// Every case is chosen with integer masks, not with branches or selects: a
// float operation needed on one side of a select only is moved behind a
// branch, and since it might trap the compiler then gives up vectorising.
[[gnu::always_inline]] inline float logOne(float x) {
  constexpr float kLn2Hi = 6.9313812256e-01f;  // ln 2 with trailing zero bits: e * kLn2Hi is exact
  constexpr float kLn2Lo = 9.0580006145e-06f;
  constexpr std::uint32_t kInfinityBits = 0x7f800000u;
  const std::uint32_t raw = std::bit_cast<std::uint32_t>(x);
  // Subnormals (and +0) are scaled by 2^23 into the normal range first;
  // negative values have the sign bit and do not count here.
  const std::uint32_t subnormal = 0u - static_cast<std::uint32_t>(raw < 0x00800000u);
  const float factor = std::bit_cast<float>(0x3f800000u + (subnormal & (23u << 23)));
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x * factor);
  // Exponent relative to sqrt(1/2), so the mantissa lands in [sqrt(1/2), sqrt(2)).
  const std::int32_t e = static_cast<std::int32_t>(bits - 0x3f3504f3u) >> 23;
  const float m = std::bit_cast<float>(bits - (static_cast<std::uint32_t>(e) << 23));
  const float f = m - 1.0f;
  const float s = f / (2.0f + f);
  const float z = s * s;
  // 2/3, 2/5, 2/7, 2/9, 2/11: the atanh series; the next term is below
  // 1e-10 relative.
  const float r = z * (0.66666669f + z * (0.40000001f + z * (0.28571430f + z * (0.22222222f + z * 0.18181819f))));
  const float hfsq = 0.5f * f * f;
  const float k = static_cast<float>(e - static_cast<std::int32_t>(subnormal & 23u));
  const float result = k * kLn2Hi - ((hfsq - (s * (hfsq + r) + k * kLn2Lo)) - f);

  const std::uint32_t isInfinity = 0u - static_cast<std::uint32_t>(raw == kInfinityBits);
  const std::uint32_t isNaN = 0u - static_cast<std::uint32_t>(raw > kInfinityBits);  // NaN or below zero
  const std::uint32_t isZero = 0u - static_cast<std::uint32_t>((raw & 0x7fffffffu) == 0);
  std::uint32_t out = std::bit_cast<std::uint32_t>(result);
  out = (out & ~isInfinity) | (kInfinityBits & isInfinity);
  out = (out & ~isNaN) | (0x7fc00000u & isNaN);
  out = (out & ~isZero) | (0xff800000u & isZero);  // +-0: -inf
  return std::bit_cast<float>(out);
}

KV_VECTOR_CLONES void logInPlace(float* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) values[i] = logOne(values[i]);
}

KV_VECTOR_CLONES void logCopy(const float* __restrict source, float* __restrict destination, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) destination[i] = logOne(source[i]);
}

}  // namespace

void naturalLog(const float* source, float* destination, std::size_t count) {
  // In place through a single pointer: the compiler's overlap check would
  // otherwise send the common in-place call down its scalar loop.
  if (source == destination) {
    logInPlace(destination, count);
  } else {
    logCopy(source, destination, count);
  }
}

float sumOfSquares(const float* a, std::size_t count) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < count; ++i) sum += a[i] * a[i];
  return sum;
}

MaxResult maxWithIndex(const float* a, std::size_t count) {
  MaxResult best;
  bool found = false;
  for (std::size_t i = 0; i < count; ++i) {
    const float v = a[i];
    if (std::isnan(v)) continue;
    if (!found || v > best.value) {
      best = {v, i};
      found = true;
    }
  }
  if (!found && count > 0) best = {a[0], 0};
  return best;
}

float dot(const float* a, const float* b, std::size_t count) {
  float total = 0.0f;
  for (std::size_t i = 0; i < count; ++i) total += a[i] * b[i];
  return total;
}

float sum(const float* a, std::size_t count) {
  float total = 0.0f;
  for (std::size_t i = 0; i < count; ++i) total += a[i];
  return total;
}

void scale(const float* source, float scale, float* destination, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) destination[i] = source[i] * scale;
}

void addScalar(const float* source, float value, float* destination, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) destination[i] = source[i] + value;
}

void exponential(const float* source, float* destination, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) destination[i] = std::exp(source[i]);
}

}  // namespace platform::dsp
