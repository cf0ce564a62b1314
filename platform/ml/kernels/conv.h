#pragma once

#include <cstdint>
#include <vector>

#include "platform/dsp/half.h"
#include "platform/ml/kernels/kernel_types.h"
#include "platform/ml/kernels/thread_pool.h"

// Convolution and transposed convolution over 1, 2 or 3 spatial dimensions,
// channels first: x [N, C_in, *spatial].
namespace platform::ml::kernels {

struct ConvParams {
  SmallShape strides;    // one per spatial dimension; empty means all 1
  SmallShape dilations;  // one per spatial dimension; empty means all 1
  PadType padType = PadType::valid;
  SmallShape pad;  // custom: [begin0, end0, begin1, end1, ...]
  std::int64_t groups = 1;
  Activation activation = Activation::none;  // fused after the bias
};

// weight [C_out, C_in / groups, *kernel]; bias [C_out] or null; y [N, C_out, *out].
std::vector<std::int64_t> convOutputShape(Shape x, Shape weight, const ConvParams& params);
std::size_t convWorkspaceSize(Shape x, Shape weight, const ConvParams& params,
                              ThreadPool& pool = ThreadPool::shared());
void conv(const float* x, Shape xShape, const float* weight, Shape weightShape, const float* bias,
          float* y, const ConvParams& params, Workspace workspace,
          ThreadPool& pool = ThreadPool::shared());

// The same convolution of x given as [N, C_in, *spatial] (xShape) but stored
// channels last, [N, *spatial, C_in]: a 1x1 convolution of one group with
// stride 1 and no padding reads it in place. Returns false, computing
// nothing, for any other convolution.
bool convChannelsLast(const float* x, Shape xShape, const float* weight, Shape weightShape,
                      const float* bias, float* y, const ConvParams& params,
                      ThreadPool& pool = ThreadPool::shared());

// The same 1x1 convolution of one group, stride 1 and no padding, with an
// fp16 [C_out, C_in, 1...] weight read in place as its widened values: x
// channels first, or stored channels last when `channelsLast` (as
// convChannelsLast). Returns false, computing nothing, for any other
// convolution.
bool convPointwise(const float* x, Shape xShape, bool channelsLast, const platform::dsp::HalfBits* weight,
                   Shape weightShape, const float* bias, float* y, const ConvParams& params,
                   ThreadPool& pool = ThreadPool::shared());

struct ConvTransposeParams {
  SmallShape strides;
  SmallShape dilations;
  PadType padType = PadType::valid;
  SmallShape pad;  // custom: [begin0, end0, ...], cropped from the full output
  std::int64_t groups = 1;
  // Requested output: the spatial sizes, or the whole shape [N, C_out,
  // *spatial]. Empty: derived from the pad type. Positions past the full
  // output are zero (bias only), as PyTorch's output_padding gives.
  SmallShape outputShape;
  Activation activation = Activation::none;
};

// weight [C_in, C_out / groups, *kernel]; bias [C_out] or null.
std::vector<std::int64_t> convTransposeOutputShape(Shape x, Shape weight,
                                                   const ConvTransposeParams& params);
std::size_t convTransposeWorkspaceSize(Shape x, Shape weight, const ConvTransposeParams& params,
                                       ThreadPool& pool = ThreadPool::shared());
void convTranspose(const float* x, Shape xShape, const float* weight, Shape weightShape,
                   const float* bias, float* y, const ConvTransposeParams& params,
                   Workspace workspace, ThreadPool& pool = ThreadPool::shared());

}  // namespace platform::ml::kernels
