#pragma once

// Internal to the interpreter's kernels: element conversion, block loads and
// stores through fp32 or int64, broadcasting, axes and strided copies.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dsp/half.h"
#include "platform/ml/kernels/thread_pool.h"
#include "platform/ml/program/operation_kernel.h"
#include "platform/ml/program/value.h"

namespace platform::ml::program::detail {

constexpr std::size_t kMaxRank = Dims::kMaxRank;
using Strides = std::array<std::int64_t, kMaxRank>;

// Elements processed per block on the conversion paths.
constexpr std::size_t kBlock = 256;

// Runs body(begin, end) over [0, count): split over the shared pool from
// `parallelFrom` elements on (less work does not pay for handing it out),
// in chunks on kBlock edges, so that a chunk runs whole blocks and no two
// tasks store to one cache line.
template <class Body>
void forChunks(std::size_t count, std::size_t parallelFrom, Body&& body) {
  auto& pool = kernels::ThreadPool::shared();
  if (count < parallelFrom || pool.concurrency() == 1) {
    body(std::size_t{0}, count);
    return;
  }
  const std::size_t grain = (pool.grainFor(count, parallelFrom / 4) + kBlock - 1) / kBlock * kBlock;
  pool.parallelFor(count, grain, [&](std::size_t begin, std::size_t end, unsigned) { body(begin, end); });
}

// ---- element types ----

template <class T>
constexpr bool isFloatStorage = std::is_same_v<T, Fp16> || std::is_same_v<T, float>;

// Calls f(T{}) with the storage type of a run-time element type (not string).
template <class F>
decltype(auto) withStorage(ElementType type, F&& f) {
  switch (type) {
    case ElementType::fp16: return f(Fp16{});
    case ElementType::fp32: return f(float{});
    case ElementType::int8: return f(std::int8_t{});
    case ElementType::uint8: return f(std::uint8_t{});
    case ElementType::int16: return f(std::int16_t{});
    case ElementType::uint16: return f(std::uint16_t{});
    case ElementType::int32: return f(std::int32_t{});
    case ElementType::uint32: return f(std::uint32_t{});
    case ElementType::int64: return f(std::int64_t{});
    case ElementType::boolean: return f(bool{});
    default: throw KernelFault("values of type " + std::string(toString(type)) + " are not numbers");
  }
}

inline bool isFloatType(ElementType t) { return t == ElementType::fp16 || t == ElementType::fp32; }
inline bool isIntType(ElementType t) {
  switch (t) {
    case ElementType::int8:
    case ElementType::uint8:
    case ElementType::int16:
    case ElementType::uint16:
    case ElementType::int32:
    case ElementType::uint32:
    case ElementType::int64: return true;
    default: return false;
  }
}
inline bool isNumeric(ElementType t) { return isFloatType(t) || isIntType(t) || t == ElementType::boolean; }

// A float stored as an integer: NaN becomes 0, out-of-range values saturate,
// the rest truncate toward zero.
template <class I>
I saturate(double v) {
  if (v != v) return 0;
  if (v <= static_cast<double>(std::numeric_limits<I>::lowest())) return std::numeric_limits<I>::lowest();
  if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

template <class T>
float toFloat(T v) {
  if constexpr (std::is_same_v<T, Fp16>) {
    return dsp::halfToFloat(v.bits);
  } else {
    return static_cast<float>(v);
  }
}

template <class T>
T fromFloat(float v) {
  if constexpr (std::is_same_v<T, Fp16>) {
    return Fp16{dsp::floatToHalf(v)};
  } else if constexpr (std::is_same_v<T, float>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v != 0.0f;
  } else {
    return saturate<T>(v);
  }
}

template <class T>
std::int64_t toInt(T v) {
  if constexpr (isFloatStorage<T>) {
    return saturate<std::int64_t>(toFloat(v));
  } else {
    return static_cast<std::int64_t>(v);
  }
}

// An integer stored in another type: integers wrap as two's complement.
template <class T>
T fromInt(std::int64_t v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v != 0;
  } else if constexpr (isFloatStorage<T>) {
    return fromFloat<T>(static_cast<float>(v));
  } else {
    return static_cast<T>(v);
  }
}

// ---- block loads and stores ----

// Loads n elements, `stride` apart (0 repeats one element), as floats.
using FloatLoader = void (*)(const std::byte* base, std::int64_t offset, std::int64_t stride, std::size_t n,
                             float* out);
// Stores n floats densely at element `offset`, rounding to the element type.
using FloatStorer = void (*)(const float* in, std::byte* base, std::int64_t offset, std::size_t n);
using IntLoader = void (*)(const std::byte* base, std::int64_t offset, std::int64_t stride, std::size_t n,
                           std::int64_t* out);
using IntStorer = void (*)(const std::int64_t* in, std::byte* base, std::int64_t offset, std::size_t n);

template <class T>
void loadFloats(const std::byte* base, std::int64_t offset, std::int64_t stride, std::size_t n, float* out) {
  const T* p = reinterpret_cast<const T*>(base) + offset;
  if constexpr (std::is_same_v<T, Fp16>) {
    if (stride == 1) {
      dsp::halfToFloat(reinterpret_cast<const dsp::HalfBits*>(p), out, n);
      return;
    }
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = toFloat(p[static_cast<std::int64_t>(i) * stride]);
}

template <class T>
void storeFloats(const float* in, std::byte* base, std::int64_t offset, std::size_t n) {
  T* p = reinterpret_cast<T*>(base) + offset;
  if constexpr (std::is_same_v<T, Fp16>) {
    dsp::floatToHalf(in, reinterpret_cast<dsp::HalfBits*>(p), n);
  } else {
    for (std::size_t i = 0; i < n; ++i) p[i] = fromFloat<T>(in[i]);
  }
}

template <class T>
void loadInts(const std::byte* base, std::int64_t offset, std::int64_t stride, std::size_t n, std::int64_t* out) {
  const T* p = reinterpret_cast<const T*>(base) + offset;
  for (std::size_t i = 0; i < n; ++i) out[i] = toInt(p[static_cast<std::int64_t>(i) * stride]);
}

template <class T>
void storeInts(const std::int64_t* in, std::byte* base, std::int64_t offset, std::size_t n) {
  T* p = reinterpret_cast<T*>(base) + offset;
  for (std::size_t i = 0; i < n; ++i) p[i] = fromInt<T>(in[i]);
}

inline FloatLoader floatLoader(ElementType t) {
  return withStorage(t, []<class T>(T) -> FloatLoader { return &loadFloats<T>; });
}
inline FloatStorer floatStorer(ElementType t) {
  return withStorage(t, []<class T>(T) -> FloatStorer { return &storeFloats<T>; });
}
inline IntLoader intLoader(ElementType t) {
  return withStorage(t, []<class T>(T) -> IntLoader { return &loadInts<T>; });
}
inline IntStorer intStorer(ElementType t) {
  return withStorage(t, []<class T>(T) -> IntStorer { return &storeInts<T>; });
}

// A whole value as floats (a copy, or the data itself for fp32).
// Floats for an operand's or a result's fp32 copy, not zeroed, taken from
// the few this thread keeps: fp16 activations are converted on every call
// of every layer, and fresh memory for each copy costs a page fault per
// 4 KB, more than the conversion (most of a convolution's time over a
// large fp16 plane). Given back to the thread's buffers when destroyed.
class ConversionBuffer {
 public:
  ConversionBuffer() = default;
  explicit ConversionBuffer(std::size_t count);
  ConversionBuffer(ConversionBuffer&& other) noexcept;
  ConversionBuffer& operator=(ConversionBuffer&& other) noexcept;
  ConversionBuffer(const ConversionBuffer&) = delete;
  ConversionBuffer& operator=(const ConversionBuffer&) = delete;
  ~ConversionBuffer();

  float* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  void giveBack() noexcept;
  std::unique_ptr<float[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

class FloatView {
 public:
  explicit FloatView(const TensorValue& v);
  const float* data() const { return data_; }

 private:
  ConversionBuffer copy_;
  const float* data_ = nullptr;
};

// A dense float result stored into an output of any float type.
void storeAll(const float* values, TensorValue& out);
std::vector<float> loadAll(const TensorValue& v);
// The same into a buffer of the thread's.
ConversionBuffer loadIntoBuffer(const TensorValue& v);
// The same in a shared array, not zeroed first and backed by huge pages
// where it is large: the copy a large constant is widened into once.
std::shared_ptr<float[]> widenAll(const TensorValue& v);

// ---- shared by several families ----

// Requires every operand of the parameter to be numeric (not strings).
void requireNumeric(const Prep& prep, int parameter);
// Output 0 is operand 0 itself (identity, a cast to the same type).
void runView(const Step& step, Frame& frame);
// Requires every operand of the parameter to have the element type of output 0.
void requireSameType(const Prep& prep, int parameter = 0);
// The bytes of `value` stored as one element of `type`.
std::array<std::byte, 8> elementBytes(ElementType type, double value);

// ---- shapes and axes ----

// An axis in [-rank, rank) made non-negative; throws otherwise.
std::int64_t normalizeAxis(std::int64_t axis, std::size_t rank, const char* what = "axis");
Strides denseStrides(const Dims& shape);
Dims dimsOf(std::initializer_list<std::int64_t> extents);
// numpy broadcasting of two shapes; throws when they do not broadcast.
Dims broadcastShapes(const Dims& a, const Dims& b);
// Strides of `shape` read as broadcast to `out` (0 on broadcast dimensions).
Strides broadcastStrides(const Dims& shape, const Dims& out);
// Integers of a small run-time tensor (a shape, begins, axes).
std::vector<std::int64_t> toInts(const TensorValue& v);
Dims toDims(const TensorValue& v);

// Calls body(offsets, n, innerStrides) for every innermost run of a dense
// walk over `shape`, where operand j's element i of the run lies at
// offsets[j] + i * innerStrides[j]; dimensions that can be merged are merged.
template <std::size_t N, class Body>
void forEachRun(const Dims& shape, const std::array<Strides, N>& strides, Body&& body) {
  std::int64_t count = 1;
  for (std::size_t d = 0; d < shape.size(); ++d) count *= shape[d];
  if (count == 0) return;
  // Collapse from the innermost dimension outward.
  std::array<std::int64_t, kMaxRank> extent{};
  std::array<Strides, N> s{};
  int rank = 0;
  for (int d = static_cast<int>(shape.size()) - 1; d >= 0; --d) {
    const std::int64_t e = shape[static_cast<std::size_t>(d)];
    if (e == 1) continue;
    bool merge = rank > 0;
    for (std::size_t j = 0; merge && j < N; ++j) {
      merge = strides[j][static_cast<std::size_t>(d)] == s[j][rank - 1] * extent[rank - 1];
    }
    if (merge) {
      extent[rank - 1] *= e;
    } else {
      extent[rank] = e;
      for (std::size_t j = 0; j < N; ++j) s[j][rank] = strides[j][static_cast<std::size_t>(d)];
      ++rank;
    }
  }
  if (rank == 0) {
    std::array<std::int64_t, N> offsets{};
    std::array<std::int64_t, N> inner{};
    body(offsets, std::int64_t{1}, inner);
    return;
  }
  // extent[0] is the innermost run.
  std::array<std::int64_t, N> inner{};
  for (std::size_t j = 0; j < N; ++j) inner[j] = s[j][0];
  std::array<std::int64_t, kMaxRank> index{};
  std::array<std::int64_t, N> offsets{};
  while (true) {
    body(offsets, extent[0], inner);
    int d = 1;
    for (; d < rank; ++d) {
      ++index[d];
      for (std::size_t j = 0; j < N; ++j) offsets[j] += s[j][d];
      if (index[d] < extent[d]) break;
      for (std::size_t j = 0; j < N; ++j) offsets[j] -= s[j][d] * extent[d];
      index[d] = 0;
    }
    if (d == rank) return;
  }
}

// Copies elements of `elementSize` bytes: destination (dense over `shape`)
// from source at `sourceOffset` with `sourceStrides` (in elements, may be
// negative or 0).
void gatherStrided(const std::byte* source, std::int64_t sourceOffset, const Strides& sourceStrides,
                   const Dims& shape, std::byte* destination, std::size_t elementSize);
// The general form: both sides strided.
void copyStrided(const std::byte* source, std::int64_t sourceOffset, const Strides& sourceStrides,
                 std::byte* destination, std::int64_t destinationOffset, const Strides& destinationStrides,
                 const Dims& shape, std::size_t elementSize);

// Python slicing of one dimension: the start, the step and the number of
// elements of x[begin:end:stride] with begin/end None where masked.
struct SliceRange {
  std::int64_t start = 0;
  std::int64_t step = 1;
  std::int64_t length = 0;
};
SliceRange sliceRange(std::int64_t size, std::int64_t begin, std::int64_t end, std::int64_t stride, bool beginMasked,
                      bool endMasked);

// The region x[begin:end:stride] of slice_by_index and slice_update: its
// shape (squeezed dimensions dropped), where it starts in x and its strides
// in x's elements. The parameters begin at `first` (begin, end, stride,
// begin_mask, end_mask, squeeze_mask; the last four optional).
struct SliceRegion {
  Dims shape;
  std::int64_t offset = 0;
  Strides strides{};
};
SliceRegion sliceRegion(const Dims& shape, const Step& step, const Frame& frame, int first);
// The same from parameters known at load (`known`, by slot), or nullopt when
// one is not known or does not fit `shape`.
std::optional<SliceRegion> constantSliceRegion(const Dims& shape, const Step& step,
                                               const std::vector<const TensorValue*>& known, int first);

}  // namespace platform::ml::program::detail
