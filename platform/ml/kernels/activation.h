#pragma once

#include <cstddef>

#include "platform/ml/kernels/kernel_types.h"

namespace platform::ml::kernels {

// data[i] = activation(data[i]).
void applyActivation(float* data, std::size_t count, Activation activation);

// The fused epilogue of the linear and convolution kernels over a
// rows x columns block whose rows are `stride` floats apart:
// y = activation(y + rowBias[r] + columnBias[c]); either bias may be null.
void applyEpilogue(float* data, std::size_t rows, std::size_t columns, std::size_t stride,
                   const float* rowBias, const float* columnBias, Activation activation);

}  // namespace platform::ml::kernels
