#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/dsp/half.h"
#include "platform/ml/kernels/thread_pool.h"

namespace platform::ml::kernels {

// A constant operand of matrix products (a layer's weights) rearranged once,
// at load, into the panels the products' inner loop reads front to back, so
// no prediction copies it again. Copies share the panels.
//
// The matrix is `outer` x `depth`: `depth` is the dimension a product sums
// over, `outer` the rows of the result (side left, C = W x) or its columns
// (side right, C = x W).
class PackedMatrix {
 public:
  enum class Side { left, right };

  PackedMatrix() = default;

  // `data` holds the matrix row-major with row stride `ld`, either as
  // outer x depth (`depthMajor` false: a linear layer's [out, in] weight, a
  // 1x1 convolution's [C_out, C_in]) or as depth x outer (true: the [K, N]
  // right operand of a matmul). Half-precision data is widened on the way.
  static PackedMatrix pack(Side side, std::size_t outer, std::size_t depth, const float* data,
                           std::size_t ld, bool depthMajor, ThreadPool& pool = ThreadPool::shared());
  static PackedMatrix pack(Side side, std::size_t outer, std::size_t depth,
                           const platform::dsp::HalfBits* data, std::size_t ld, bool depthMajor,
                           ThreadPool& pool = ThreadPool::shared());

  bool empty() const { return !panels_; }
  Side side() const { return side_; }
  std::size_t outer() const { return outer_; }
  std::size_t depth() const { return depth_; }
  // The panels, in the layout of platform/ml/kernels/gemm.h.
  const float* panels() const { return panels_.get(); }

 private:
  std::shared_ptr<const float[]> panels_;
  Side side_ = Side::right;
  std::size_t outer_ = 0, depth_ = 0;
};

}  // namespace platform::ml::kernels
