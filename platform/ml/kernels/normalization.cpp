#include "platform/ml/kernels/normalization.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "platform/ml/kernels/vector_math.h"

namespace platform::ml::kernels {

namespace {

using detail::sz;

void checkChannelsFirst(const char* op, Shape shape, std::size_t minRank) {
  if (shape.size() < minRank)
    throw KernelError(std::string(op) + ": rank " + std::to_string(minRank) +
                      " or more expected, got " + shapeText(shape));
  elementCount(shape, op);
}

// y = x * scale + shift over a contiguous run.
KV_MULTIVERSION
void scaleShift(const float* __restrict x, float scale, float shift, float* __restrict y,
                std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * scale + shift;
}

// Same when y aliases x.
KV_MULTIVERSION
void scaleShiftInPlace(float* y, float scale, float shift, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = y[i] * scale + shift;
}

void affine(const float* x, float scale, float shift, float* y, std::size_t n) {
  if (x == y)
    scaleShiftInPlace(y, scale, shift, n);
  else
    scaleShift(x, scale, shift, y, n);
}

// Mean and biased variance of a contiguous run, in two passes for accuracy.
KV_MULTIVERSION
void meanVariance(const float* __restrict x, std::size_t n, float& mean, float& variance) {
  const float sum = detail::sumOf(x, n, [](float v) { return v; });
  const float m = n ? sum / static_cast<float>(n) : 0.0f;
  const float squares = detail::sumOf(x, n, [m](float v) { return (v - m) * (v - m); });
  mean = m;
  variance = n ? squares / static_cast<float>(n) : 0.0f;
}

KV_MULTIVERSION
float sumSquares(const float* __restrict x, std::size_t n) {
  return detail::sumOf(x, n, [](float v) { return v * v; });
}

// y = (x - mean) * inv * gamma + beta with per-element gamma/beta (may be null).
KV_MULTIVERSION
void normaliseRow(const float* x, float mean, float inv, const float* gamma, const float* beta,
                  float* y, std::size_t n) {
  if (gamma && beta)
    for (std::size_t i = 0; i < n; ++i) y[i] = (x[i] - mean) * inv * gamma[i] + beta[i];
  else if (gamma)
    for (std::size_t i = 0; i < n; ++i) y[i] = (x[i] - mean) * inv * gamma[i];
  else if (beta)
    for (std::size_t i = 0; i < n; ++i) y[i] = (x[i] - mean) * inv + beta[i];
  else
    for (std::size_t i = 0; i < n; ++i) y[i] = (x[i] - mean) * inv;
}

}  // namespace

void batchNorm(const float* x, Shape shape, const float* mean, const float* variance,
               const float* gamma, const float* beta, float epsilon, float* y, ThreadPool& pool) {
  checkChannelsFirst("batch_norm", shape, 2);
  const std::size_t n = sz(shape[0]), c = sz(shape[1]);
  const std::size_t plane = elementCount(shape.subspan(2), "batch_norm");
  const std::size_t planes = n * c;
  pool.parallelFor(planes, pool.grainFor(planes, std::max<std::size_t>(1, 4096 / std::max<std::size_t>(plane, 1))),
                   [&](std::size_t b, std::size_t e, unsigned) {
                     for (std::size_t i = b; i < e; ++i) {
                       const std::size_t ch = i % c;
                       const float inv = 1.0f / std::sqrt(variance[ch] + epsilon);
                       const float scale = inv * (gamma ? gamma[ch] : 1.0f);
                       const float shift = (beta ? beta[ch] : 0.0f) - mean[ch] * scale;
                       affine(x + i * plane, scale, shift, y + i * plane, plane);
                     }
                   });
}

void instanceNorm(const float* x, Shape shape, const float* gamma, const float* beta,
                  float epsilon, float* y, ThreadPool& pool) {
  checkChannelsFirst("instance_norm", shape, 2);
  const std::size_t n = sz(shape[0]), c = sz(shape[1]);
  const std::size_t plane = elementCount(shape.subspan(2), "instance_norm");
  const std::size_t planes = n * c;
  pool.parallelFor(planes, pool.grainFor(planes), [&](std::size_t b, std::size_t e, unsigned) {
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t ch = i % c;
      float mean, var;
      meanVariance(x + i * plane, plane, mean, var);
      const float scale = (gamma ? gamma[ch] : 1.0f) / std::sqrt(var + epsilon);
      const float shift = (beta ? beta[ch] : 0.0f) - mean * scale;
      affine(x + i * plane, scale, shift, y + i * plane, plane);
    }
  });
}

void layerNorm(const float* x, Shape shape, std::span<const std::int64_t> axes,
               const float* gamma, const float* beta, float epsilon, float* y, ThreadPool& pool) {
  const std::size_t rank = shape.size();
  elementCount(shape, "layer_norm");
  if (rank > SmallShape::kMaxRank) throw KernelError("layer_norm: rank too large");
  std::array<bool, SmallShape::kMaxRank> normalised{};
  for (const std::int64_t a : axes) {
    const std::int64_t axis = a < 0 ? a + static_cast<std::int64_t>(rank) : a;
    if (axis < 0 || axis >= static_cast<std::int64_t>(rank) || normalised[sz(axis)])
      throw KernelError("layer_norm: invalid or repeated axis " + std::to_string(a) + " for " +
                        shapeText(shape));
    normalised[sz(axis)] = true;
  }
  // Dimensions split into the normalised set (inner) and the rest (outer).
  std::size_t inner = 1, outer = 1;
  for (std::size_t i = 0; i < rank; ++i) (normalised[i] ? inner : outer) *= sz(shape[i]);
  if (inner * outer == 0) return;

  std::size_t firstNormalised = rank;
  for (std::size_t i = rank; i-- > 0 && normalised[i];) firstNormalised = i;
  bool trailing = true;
  for (std::size_t i = 0; i < rank; ++i)
    if (normalised[i] != (i >= firstNormalised)) trailing = false;

  if (trailing) {
    pool.parallelFor(outer, pool.grainFor(outer, std::max<std::size_t>(1, 4096 / inner)),
                     [&](std::size_t b, std::size_t e, unsigned) {
                       for (std::size_t r = b; r < e; ++r) {
                         float mean, var;
                         meanVariance(x + r * inner, inner, mean, var);
                         normaliseRow(x + r * inner, mean, 1.0f / std::sqrt(var + epsilon), gamma,
                                      beta, y + r * inner, inner);
                       }
                     });
    return;
  }

  // General axes: walk each outer index's elements through the strides.
  std::array<std::size_t, SmallShape::kMaxRank> strides{};
  std::size_t stride = 1;
  for (std::size_t i = rank; i-- > 0;) {
    strides[i] = stride;
    stride *= sz(shape[i]);
  }
  auto offsetOf = [&](std::size_t index, bool inNormalised) {
    std::size_t offset = 0;
    for (std::size_t i = rank; i-- > 0;) {
      if (normalised[i] != inNormalised) continue;
      const std::size_t e = sz(shape[i]);
      offset += (index % e) * strides[i];
      index /= e;
    }
    return offset;
  };
  pool.parallelFor(outer, pool.grainFor(outer), [&](std::size_t b, std::size_t e, unsigned) {
    for (std::size_t r = b; r < e; ++r) {
      const std::size_t base = offsetOf(r, false);
      float sum = 0.0f;
      for (std::size_t j = 0; j < inner; ++j) sum += x[base + offsetOf(j, true)];
      const float mean = sum / static_cast<float>(inner);
      float squares = 0.0f;
      for (std::size_t j = 0; j < inner; ++j) {
        const float d = x[base + offsetOf(j, true)] - mean;
        squares += d * d;
      }
      const float inv = 1.0f / std::sqrt(squares / static_cast<float>(inner) + epsilon);
      for (std::size_t j = 0; j < inner; ++j) {
        const std::size_t o = base + offsetOf(j, true);
        y[o] = (x[o] - mean) * inv * (gamma ? gamma[j] : 1.0f) + (beta ? beta[j] : 0.0f);
      }
    }
  });
}

void l2Norm(const float* x, Shape shape, float epsilon, float* y, ThreadPool& pool) {
  const std::size_t total = elementCount(shape, "l2_norm");
  if (shape.empty()) throw KernelError("l2_norm: rank 1 or more expected");
  std::size_t inner = 1;
  for (std::size_t i = shape.size() > 3 ? shape.size() - 3 : 0; i < shape.size(); ++i)
    inner *= sz(shape[i]);
  if (total == 0) return;
  const std::size_t rows = total / inner;
  pool.parallelFor(rows, pool.grainFor(rows), [&](std::size_t b, std::size_t e, unsigned) {
    for (std::size_t r = b; r < e; ++r) {
      const float scale = 1.0f / std::sqrt(sumSquares(x + r * inner, inner) + epsilon);
      affine(x + r * inner, scale, 0.0f, y + r * inner, inner);
    }
  });
}

void localResponseNorm(const float* x, Shape shape, const LocalResponseNormParams& params,
                       float* y, ThreadPool& pool) {
  checkChannelsFirst("local_response_norm", shape, 3);
  if (params.size < 1) throw KernelError("local_response_norm: size must be positive");
  const std::size_t n = sz(shape[0]), c = sz(shape[1]);
  const std::size_t plane = elementCount(shape.subspan(2), "local_response_norm");
  if (plane * n * c == 0) return;
  if (x == y) throw KernelError("local_response_norm: output must not alias the input");
  const std::int64_t before = params.size / 2, after = (params.size - 1) / 2;
  const float coefficient = params.alpha / static_cast<float>(params.size);
  pool.parallelFor(n * c, pool.grainFor(n * c), [&](std::size_t b, std::size_t e, unsigned) {
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t image = i / c;
      const auto ch = static_cast<std::int64_t>(i % c);
      const std::int64_t lo = std::max<std::int64_t>(0, ch - before);
      const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(c) - 1, ch + after);
      float* out = y + i * plane;
      std::fill(out, out + plane, 0.0f);
      for (std::int64_t j = lo; j <= hi; ++j) {
        const float* src = x + (image * c + sz(j)) * plane;
        for (std::size_t p = 0; p < plane; ++p) out[p] += src[p] * src[p];
      }
      const float* src = x + i * plane;
      for (std::size_t p = 0; p < plane; ++p)
        out[p] = src[p] / std::pow(params.k + coefficient * out[p], params.beta);
    }
  });
}

}  // namespace platform::ml::kernels
