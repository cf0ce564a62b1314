#pragma once

// Internal to the kernels: the geometry of a sliding window over 1 to 3
// spatial dimensions (conv, conv_transpose, pools). Fewer than three
// dimensions are padded in front with extent 1, so one loop nest serves all.
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/ml/kernels/kernel_types.h"

namespace platform::ml::kernels::detail {

struct Spatial {
  std::size_t rank = 0;  // 1, 2 or 3 real dimensions
  std::array<std::int64_t, 3> in{1, 1, 1}, out{1, 1, 1}, kernel{1, 1, 1};
  std::array<std::int64_t, 3> stride{1, 1, 1}, dilation{1, 1, 1};
  std::array<std::int64_t, 3> padBegin{0, 0, 0}, padEnd{0, 0, 0};

  std::size_t inCount() const { return static_cast<std::size_t>(in[0] * in[1] * in[2]); }
  std::size_t outCount() const { return static_cast<std::size_t>(out[0] * out[1] * out[2]); }
  std::size_t kernelCount() const {
    return static_cast<std::size_t>(kernel[0] * kernel[1] * kernel[2]);
  }
};

// Window geometry of a forward sliding window (conv, pools). `ceilMode`
// rounds the output size up as PyTorch does (a last window must start inside
// the input or its leading padding).
Spatial windowGeometry(const char* op, Shape inSpatial, Shape kernel, const SmallShape& strides,
                       const SmallShape& dilations, PadType padType, const SmallShape& pad,
                       bool ceilMode);

// Geometry of a transposed convolution: `in` is the transposed conv's input,
// `out` its output; padBegin is the crop from the front of the full output.
Spatial transposeGeometry(const char* op, Shape inSpatial, Shape kernel, const SmallShape& strides,
                          const SmallShape& dilations, PadType padType, const SmallShape& pad,
                          Shape requestedOut);

}  // namespace platform::ml::kernels::detail
