#include "platform/dsp/vector_ops.h"

#include <cmath>
#include <cstring>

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
