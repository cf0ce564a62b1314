#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/dsp/half.h"
#include "platform/ml/kernels/kernel_types.h"
#include "platform/ml/kernels/thread_pool.h"

// Linear layers and matrix products.
namespace platform::ml::kernels {

// y = x W^T + bias, then the activation.
// x: [*, inFeatures]; weight: [outFeatures, inFeatures]; bias: [outFeatures]
// or null; y: [*, outFeatures]. The weight is read where it lies, in fp32
// or (the second form) fp16 read as its widened values: a layer's weights
// need no copy of their own.
std::vector<std::int64_t> linearOutputShape(Shape x, Shape weight);
void linear(const float* x, Shape xShape, const float* weight, Shape weightShape, const float* bias,
            float* y, Activation activation = Activation::none,
            ThreadPool& pool = ThreadPool::shared());
void linear(const float* x, Shape xShape, const platform::dsp::HalfBits* weight, Shape weightShape,
            const float* bias, float* y, Activation activation = Activation::none,
            ThreadPool& pool = ThreadPool::shared());

// numpy matmul: the last two dimensions are the matrices (after the optional
// transposes), the dimensions before them broadcast. A rank-1 x is a row
// vector and a rank-1 y a column vector, their unit dimension dropped from the
// result; the transpose flags do not apply to rank-1 operands. `bias` (one
// per output column, may be null) and the activation are fused.
struct MatmulParams {
  bool transposeX = false;
  bool transposeY = false;
  Activation activation = Activation::none;
};
std::vector<std::int64_t> matmulOutputShape(Shape x, Shape y, const MatmulParams& params);
void matmul(const float* x, Shape xShape, const float* y, Shape yShape, const float* bias,
            float* out, const MatmulParams& params, ThreadPool& pool = ThreadPool::shared());
// The same product with either operand read in place through strides (in
// elements, one per dimension; empty for a dense operand), as a transposed
// view of a dense tensor is read without copying it. Of an operand's matrix
// dimensions one must have stride 1 and the other a stride at least the
// first's extent; batch dimensions may have any strides.
void matmulStrided(const float* x, Shape xShape, Shape xStrides, const float* y, Shape yShape,
                   Shape yStrides, const float* bias, float* out, const MatmulParams& params,
                   ThreadPool& pool = ThreadPool::shared());

// einsum in the two forms of the program's operation, with any letters:
//   rank 4 "nchw,nwhu->nchu": [B, C, H, W1] x [B, W1, H, W2] -> [B, C, H, W2]
//   rank 3 "chw,whu->chu":    [C, H, W1] x [W1, H, W2] -> [C, H, W2]
// that is, matrices on dimensions -3 and -1 with the others as batch; B and
// H broadcast when one operand has 1 there.
struct EinsumParams {
  int rank = 0;  // 3 or 4
};
// Parses the equation once; throws KernelError for any other form.
EinsumParams parseEinsum(std::string_view equation);
std::vector<std::int64_t> einsumOutputShape(Shape a, Shape b, const EinsumParams& params);
void einsum(const float* a, Shape aShape, const float* b, Shape bShape, float* out,
            const EinsumParams& params, ThreadPool& pool = ThreadPool::shared());

}  // namespace platform::ml::kernels
