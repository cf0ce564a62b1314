#include "platform/ml/kernels/activation.h"

#include <algorithm>
#include <limits>

#include "platform/ml/kernels/vector_math.h"

namespace platform::ml::kernels {

namespace {

template <typename F>
inline void mapInPlace(float* __restrict data, std::size_t count, float offset, F f) {
  for (std::size_t i = 0; i < count; ++i) data[i] = f(data[i] + offset);
}

template <typename F>
inline void mapInPlace(float* __restrict data, const float* __restrict bias, std::size_t count,
                       F f) {
  for (std::size_t i = 0; i < count; ++i) data[i] = f(data[i] + bias[i]);
}

// One row: y = act(y + offset + bias[i]) with bias optional.
KV_MULTIVERSION
void epilogueRow(float* data, std::size_t count, float offset, const float* bias,
                 Activation activation) {
  using namespace detail;
  auto run = [&](auto f) {
    if (bias)
      mapInPlace(data, bias, count, [&](float v) { return f(v + offset); });
    else
      mapInPlace(data, count, offset, f);
  };
  switch (activation) {
    case Activation::none:
      run([](float v) { return v; });
      break;
    case Activation::relu:
      run([](float v) { return reluKeepingNaN(v); });
      break;
    case Activation::silu:
      run([](float v) { return siluApprox(v); });
      break;
    case Activation::sigmoid:
      run([](float v) { return sigmoidApprox(v); });
      break;
    case Activation::tanh:
      run([](float v) { return tanhApprox(v); });
      break;
    case Activation::geluExact:
      run([](float v) { return geluExact(v); });
      break;
    case Activation::geluTanh:
      run([](float v) { return geluTanh(v); });
      break;
    case Activation::geluSigmoid:
      run([](float v) { return geluSigmoid(v); });
      break;
  }
}

// Softmax of `rows` contiguous rows of n.
KV_MULTIVERSION
void softmaxRows(const float* x, float* y, std::size_t rows, std::size_t n) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* __restrict src = x + r * n;
    float* __restrict dst = y + r * n;
    const float m = n ? detail::maxOf(src, n) : -std::numeric_limits<float>::infinity();
    // The exponentials first (a loop that vectorises), then their sum.
    for (std::size_t k = 0; k < n; ++k) dst[k] = detail::expApprox(src[k] - m);
    const float sum = detail::sumOf(dst, n, [](float v) { return v; });
    const float scale = 1.0f / sum;
    for (std::size_t k = 0; k < n; ++k) dst[k] *= scale;
  }
}

// Softmax of one strided slice (inner > 1).
void softmaxStrided(const float* src, float* dst, std::size_t n, std::size_t inner) {
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k < n; ++k) m = std::max(m, src[k * inner]);
  float sum = 0.0f;
  for (std::size_t k = 0; k < n; ++k) {
    const float e = detail::expApprox(src[k * inner] - m);
    dst[k * inner] = e;
    sum += e;
  }
  const float scale = 1.0f / sum;
  for (std::size_t k = 0; k < n; ++k) dst[k * inner] *= scale;
}

}  // namespace

void softmax(const float* x, float* y, std::size_t outer, std::size_t n, std::size_t inner,
             ThreadPool& pool) {
  const std::size_t slices = outer * inner;
  if (slices == 0 || n == 0) return;
  // Slices of at least ~16k elements per task: less is not worth the hand-off.
  const std::size_t grain = pool.grainFor(slices, std::max<std::size_t>(1, (1u << 14) / n));
  pool.parallelFor(slices, grain, [&](std::size_t b, std::size_t e, unsigned) {
    if (inner == 1) {
      softmaxRows(x + b * n, y + b * n, e - b, n);
      return;
    }
    for (std::size_t s = b; s < e; ++s) {
      const std::size_t o = s / inner, i = s % inner;
      softmaxStrided(x + o * n * inner + i, y + o * n * inner + i, n, inner);
    }
  });
}

void applyActivation(float* data, std::size_t count, Activation activation) {
  if (activation == Activation::none) return;
  epilogueRow(data, count, 0.0f, nullptr, activation);
}

void applyEpilogue(float* data, std::size_t rows, std::size_t columns, std::size_t stride,
                   const float* rowBias, const float* columnBias, Activation activation) {
  if (activation == Activation::none && !rowBias && !columnBias) return;
  for (std::size_t r = 0; r < rows; ++r)
    epilogueRow(data + r * stride, columns, rowBias ? rowBias[r] : 0.0f, columnBias, activation);
}

}  // namespace platform::ml::kernels
