#pragma once

#include <cstdint>
#include <vector>

#include "platform/ml/kernels/kernel_types.h"
#include "platform/ml/kernels/thread_pool.h"

// Pooling over 1 to 3 spatial dimensions of x [N, C, *spatial].
namespace platform::ml::kernels {

struct PoolParams {
  SmallShape kernelSizes;  // one per spatial dimension
  SmallShape strides;      // empty means all 1
  PadType padType = PadType::valid;
  SmallShape pad;  // custom: [begin0, end0, begin1, end1, ...]
  // Average only over positions inside the input; otherwise padding counts
  // as zeros (windows cut by ceil_mode count only up to the padded end, as
  // in PyTorch).
  bool excludePaddingFromAverage = false;
  // Round the output size up; a last window that would start beyond the
  // input and its leading padding is dropped, as in PyTorch.
  bool ceilMode = false;
};

std::vector<std::int64_t> poolOutputShape(Shape x, const PoolParams& params);
// A window holding no input position gives 0.
void avgPool(const float* x, Shape shape, float* y, const PoolParams& params,
             ThreadPool& pool = ThreadPool::shared());
void maxPool(const float* x, Shape shape, float* y, const PoolParams& params,
             ThreadPool& pool = ThreadPool::shared());
// sqrt of the sum of squares over the window.
void l2Pool(const float* x, Shape shape, float* y, const PoolParams& params,
            ThreadPool& pool = ThreadPool::shared());

}  // namespace platform::ml::kernels
