#pragma once

#include <cstdint>

#include "platform/ml/kernels/kernel_types.h"
#include "platform/ml/kernels/thread_pool.h"

// Normalisation layers. Outputs have the input's shape; y may equal x.
// Variances are biased (divided by the count), as the operations define.
namespace platform::ml::kernels {

// x [N, C, *]: y = (x - mean[c]) / sqrt(variance[c] + epsilon) * gamma[c] + beta[c];
// gamma and beta may be null (1 and 0).
void batchNorm(const float* x, Shape shape, const float* mean, const float* variance,
               const float* gamma, const float* beta, float epsilon, float* y,
               ThreadPool& pool = ThreadPool::shared());

// x [N, C, *]: each (n, c) plane normalised over its spatial positions, then
// gamma[c], beta[c] (may be null).
void instanceNorm(const float* x, Shape shape, const float* gamma, const float* beta,
                  float epsilon, float* y, ThreadPool& pool = ThreadPool::shared());

// Normalised over `axes` (any order, negative counts from the end; distinct).
// gamma and beta (may be null) have the extents of x at the axes taken in
// increasing order, as for trailing axes in PyTorch's layer_norm.
void layerNorm(const float* x, Shape shape, std::span<const std::int64_t> axes,
               const float* gamma, const float* beta, float epsilon, float* y,
               ThreadPool& pool = ThreadPool::shared());

// y = x / sqrt(sum(x^2) + epsilon) over the last three dimensions (all of
// them when the rank is 3 or less); the leading dimensions are batch.
void l2Norm(const float* x, Shape shape, float epsilon, float* y,
            ThreadPool& pool = ThreadPool::shared());

// Across channels of x [N, C, *]:
// y = x / (k + alpha / size * sum of x^2 over the window)^beta, the window
// covering channels c - size/2 .. c + (size-1)/2 (PyTorch's placement for an
// even size) clipped to the channels that exist.
struct LocalResponseNormParams {
  std::int64_t size = 1;
  float alpha = 1e-4f;
  float beta = 0.75f;
  float k = 1.0f;
};
void localResponseNorm(const float* x, Shape shape, const LocalResponseNormParams& params,
                       float* y, ThreadPool& pool = ThreadPool::shared());

}  // namespace platform::ml::kernels
