#pragma once

#include <cstddef>

// Small vector kernels over contiguous float runs. Plain loops the compiler
// vectorises; no allocation.
namespace platform::dsp {

// destination[i] = source[i]. The runs may not overlap.
void copy(const float* source, float* destination, std::size_t count);
// destination[i] = 0.
void clear(float* destination, std::size_t count);
// destination[i] = value.
void fill(float* destination, std::size_t count, float value);
// result[i] = a[i] * scale + b[i]; `result` may be `a` or `b`.
void scaledAdd(const float* a, float scale, const float* b, float* result, std::size_t count);
// destination[i] = ln(source[i]), within one unit in the last place (the
// same bits as std::log for most inputs), in a loop the compiler vectorises.
// 0 gives -inf, +inf gives +inf, negative values and NaN give NaN;
// subnormal inputs are handled. `destination` may be `source`.
void naturalLog(const float* source, float* destination, std::size_t count);
// Sum of a[i] * a[i]; 0 for an empty run.
float sumOfSquares(const float* a, std::size_t count);

struct MaxResult {
  float value = 0.0f;
  std::size_t index = 0;
};
// The largest value and its index; the first index wins among equal values.
// An empty run gives {0, 0}. NaN values are skipped unless every value is NaN.
MaxResult maxWithIndex(const float* a, std::size_t count);

// Sum of a[i] * b[i], accumulated in order in single precision; 0 for an
// empty run.
float dot(const float* a, const float* b, std::size_t count);
// Sum of a[i], accumulated in order in single precision; 0 for an empty run.
float sum(const float* a, std::size_t count);
// destination[i] = source[i] * scale; `destination` may be `source`.
void scale(const float* source, float scale, float* destination, std::size_t count);
// destination[i] = source[i] + value; `destination` may be `source`.
void addScalar(const float* source, float value, float* destination, std::size_t count);
// destination[i] = e^source[i] (std::exp); `destination` may be `source`.
void exponential(const float* source, float* destination, std::size_t count);

}  // namespace platform::dsp
