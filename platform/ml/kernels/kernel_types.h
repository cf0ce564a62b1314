#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// Shared vocabulary of the compute kernels: shapes, pad types, fused
// activations and the workspace the caller lends to a kernel.
//
// Every kernel works on contiguous, row-major fp32 buffers. Shapes travel as
// spans of int64 (the program's own integer type); a kernel checks that the
// shapes it is given agree and throws KernelError otherwise, so a caller that
// skipped a check gets an error instead of an out-of-bounds access. Operands
// passed as a bare pointer (a bias, the recurrent layers' weights and
// states, normalisation statistics) are read to the length their kernel's
// declaration states: checking those lengths is the caller's part
// (platform/ml/program checks every layer's parameters at load and before
// each step runs).
namespace platform::ml::kernels {

using Shape = std::span<const std::int64_t>;

// Bad shapes, parameters or workspace; the message names the kernel.
class KernelError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Activation applied to a kernel's result before it is stored (the fused
// epilogue of linear, matmul and conv).
enum class Activation {
  none,
  relu,
  silu,
  sigmoid,
  tanh,
  geluExact,    // x * Phi(x) with the error function
  geluTanh,     // 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3)))
  geluSigmoid,  // x * sigmoid(1.702 x)
};

// How spatial padding is chosen for conv, conv_transpose and the pools.
enum class PadType {
  valid,      // no padding
  same,       // output = ceil(input / stride); odd padding goes at the end
  sameLower,  // as same, odd padding goes at the beginning
  custom,     // explicit begin/end amounts
};

// Scratch memory lent by the caller. A kernel asks for its size through its
// `...WorkspaceSize` function; the size depends on the shapes, the parameters
// and the shared pool's concurrency (each concurrent task gets its own
// slice), so an arena planned once per shape serves every call.
struct Workspace {
  float* data = nullptr;
  std::size_t size = 0;  // in floats
};

// A shape held inline, so kernels work out their layouts without touching
// the heap on every call.
class SmallShape {
 public:
  static constexpr std::size_t kMaxRank = 10;
  SmallShape() = default;
  explicit SmallShape(Shape shape);
  void push(std::int64_t extent);
  std::size_t size() const { return rank_; }
  bool empty() const { return rank_ == 0; }
  std::int64_t operator[](std::size_t i) const { return dims_[i]; }
  std::int64_t& operator[](std::size_t i) { return dims_[i]; }
  Shape span() const { return Shape(dims_.data(), rank_); }
  std::vector<std::int64_t> vector() const { return {dims_.begin(), dims_.begin() + rank_}; }

 private:
  std::array<std::int64_t, kMaxRank> dims_{};
  std::size_t rank_ = 0;
};

// Number of elements of a shape; throws on a negative or overflowing extent.
std::size_t elementCount(Shape shape, const char* what);

// "[2, 3, 4]" for messages.
std::string shapeText(Shape shape);

namespace detail {
// Extents are checked non-negative before any kernel indexes with them.
inline std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }
}  // namespace detail

}  // namespace platform::ml::kernels
