#pragma once

#include <cstddef>

#include "platform/ml/kernels/kernel_types.h"
#include "platform/ml/kernels/thread_pool.h"

namespace platform::ml::kernels {

// data[i] = activation(data[i]).
void applyActivation(float* data, std::size_t count, Activation activation);

// The fused epilogue of the linear and convolution kernels over a
// rows x columns block whose rows are `stride` floats apart:
// y = activation(y + rowBias[r] + columnBias[c]); either bias may be null.
void applyEpilogue(float* data, std::size_t rows, std::size_t columns, std::size_t stride,
                   const float* rowBias, const float* columnBias, Activation activation);

// Softmax over the middle axis of x viewed as [outer, n, inner]: y may be x.
// A slice holding NaN or only infinities gives NaN, as exp(x - max) does.
void softmax(const float* x, float* y, std::size_t outer, std::size_t n, std::size_t inner,
             ThreadPool& pool = ThreadPool::shared());

}  // namespace platform::ml::kernels
