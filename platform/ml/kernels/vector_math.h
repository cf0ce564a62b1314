#pragma once

// Internal to the kernels: scalar math written so that loops calling it
// vectorise (no libm calls, no branches the compiler cannot turn into
// blends). Accuracy is within a few float ulps of the libm functions over
// the ranges the kernels use, except where a function states its own bound.
#include <bit>
#include <cstddef>
#include <cstdint>

// Hot loops are compiled twice, for AVX2 and for the baseline, and the
// loader picks the variant the processor runs. Not under ThreadSanitizer:
// it instruments the function that picks the variant, which the loader runs
// before the sanitizer's runtime is set up, and the program crashes at start.
#if defined(__SANITIZE_THREAD__)
#define KV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KV_THREAD_SANITIZER 1
#endif
#endif
#if defined(__x86_64__) && !defined(KV_THREAD_SANITIZER)
#define KV_MULTIVERSION __attribute__((target_clones("avx2", "default")))
#else
#define KV_MULTIVERSION
#endif

namespace platform::ml::kernels::detail {

// e^x; flushes to 0 below -87.3 and overflows to +inf above 88.38 (a little
// before float's own limit, 88.72: the scale 2^128 is infinity); NaN stays
// NaN. The clamps let no NaN reach the integer conversion (it leaves them
// as 88.72, and the result is replaced at the end).
inline float expApprox(float x) {
  const float input = x;
  x = x < 88.72f ? x : 88.72f;
  x = x > -87.0f ? x : -87.0f;
  // Round x / ln 2 to the nearest integer with the 1.5 * 2^23 trick.
  const float k = (x * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  const float r = (x - k * 0.693359375f) + k * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float er = p * (r * r) + r + 1.0f;
  const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(k) + 127) << 23;
  float y = er * std::bit_cast<float>(bits);
  y = input < -87.3f ? 0.0f : y;
  return input != input ? input : y;
}

// max(x, 0) that keeps NaN, as other runtimes do: `x > 0 ? x : 0` (one
// vector max) turns a NaN into 0, and a model fed NaN would answer as if it
// had heard silence, where the checks on its outputs should have seen NaN.
// A NaN fails the comparison below and passes through; -0 gives +0. One
// compare and mask per vector.
inline float reluKeepingNaN(float x) { return x <= 0.0f ? 0.0f : x; }

inline float sigmoidApprox(float x) { return 1.0f / (1.0f + expApprox(-x)); }

// The factor x of the gated activations (x times a sigmoid or Phi). Below
// -100 the gate is exactly 0, and so must be the product, which -inf * 0 is
// not; NaN passes through.
inline float gatedFactor(float x) { return x < -100.0f ? -100.0f : x; }

inline float siluApprox(float x) { return gatedFactor(x) * sigmoidApprox(x); }

inline float tanhApprox(float x) {
  const float a = x < 0.0f ? -x : x;
  // Small arguments: odd polynomial (no cancellation); large: via exp.
  const float z = x * x;
  float p = -5.70498872745e-3f;
  p = p * z + 2.06390887954e-2f;
  p = p * z - 5.37397155531e-2f;
  p = p * z + 1.33314422036e-1f;
  p = p * z - 3.33332819422e-1f;
  const float small = p * z * x + x;
  const float e = expApprox(2.0f * a);
  float large = 1.0f - 2.0f / (e + 1.0f);
  large = x < 0.0f ? -large : large;
  return a < 0.625f ? small : large;
}

// erfc(z) for z >= 0. The Chebyshev fit alone is good to 1.2e-7, but in
// float the rounding of its exponent (about -z^2) dominates and grows with
// z^2: measured against double erfc over every float where erfc is a normal
// float (z < 9.2), the relative error stays below 6.5e-7 for z <= 2 and
// reaches 7.9e-6 at z = 8.86.
inline float erfcNonNegative(float z) {
  const float t = 1.0f / (1.0f + 0.5f * z);
  float p = 0.17087277f;
  p = p * t - 0.82215223f;
  p = p * t + 1.48851587f;
  p = p * t - 1.13520398f;
  p = p * t + 0.27886807f;
  p = p * t - 0.18628806f;
  p = p * t + 0.09678418f;
  p = p * t + 0.37409196f;
  p = p * t + 1.00002368f;
  p = p * t - 1.26551223f;
  return t * expApprox(p - z * z);
}

// x * Phi(x), written through erfc so that neither tail loses precision.
// Measured against double erfc over every float from -20 up whose result is
// a normal float, the relative error is below 1e-7 for x >= 3, 5.6e-7 on
// (0, 3) and 1.5e-6 on [-3, 0); in the negative tail it follows erfc's and
// grows with x^2: 2.4e-6 by x = -5, 8.9e-6 by -10 and 1.9e-5 at -12.84
// (a result of 6e-37). Below x = -13.132 (exact results under 1.5e-38 in
// magnitude) it flushes to 0.
inline float geluExact(float x) {
  const float z = (x < 0.0f ? -x : x) * 0.70710678118654752f;
  const float c = erfcNonNegative(z);
  return x < 0.0f ? 0.5f * gatedFactor(x) * c : x * (1.0f - 0.5f * c);
}

// 0.5 x (1 + tanh(u)) == x * sigmoid(2u): no cancellation for negative x.
inline float geluTanh(float x) {
  const float u = 0.7978845608028654f * (x + 0.044715f * x * x * x);
  return gatedFactor(x) * sigmoidApprox(2.0f * u);
}

inline float geluSigmoid(float x) { return gatedFactor(x) * sigmoidApprox(1.702f * x); }

// Reductions over a contiguous run kept in 16 independent partial results,
// which the compiler maps onto vector lanes: a single running sum is one
// long chain of dependent additions that strict float semantics forbid it
// to reorder. `term(v)` is what each element adds.
template <typename Term>
inline float sumOf(const float* __restrict x, std::size_t n, Term term) {
  constexpr std::size_t kLanes = 16;
  float partial[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) partial[k] += term(x[i + k]);
  float tail = 0.0f;
  for (; i < n; ++i) tail += term(x[i]);
  for (std::size_t k = 0; k < kLanes / 2; ++k) partial[k] += partial[k + kLanes / 2];
  for (std::size_t k = 0; k < kLanes / 4; ++k) partial[k] += partial[k + kLanes / 4];
  for (std::size_t k = 0; k < kLanes / 8; ++k) partial[k] += partial[k + kLanes / 8];
  return (partial[0] + partial[1]) + tail;
}

// Largest element of a non-empty run; NaN if any element is NaN.
inline float maxOf(const float* __restrict x, std::size_t n) {
  constexpr std::size_t kLanes = 16;
  float partial[kLanes];
  for (std::size_t k = 0; k < kLanes; ++k) partial[k] = -__builtin_inff();
  bool nan = false;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t k = 0; k < kLanes; ++k) {
      const float v = x[i + k];
      nan |= v != v;
      partial[k] = partial[k] > v ? partial[k] : v;
    }
  float m = -__builtin_inff();
  for (; i < n; ++i) {
    nan |= x[i] != x[i];
    m = m > x[i] ? m : x[i];
  }
  for (std::size_t k = 0; k < kLanes; ++k) m = m > partial[k] ? m : partial[k];
  return nan ? __builtin_nanf("") : m;
}

}  // namespace platform::ml::kernels::detail
