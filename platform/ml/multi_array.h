#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/dsp/half.h"
#include "platform/ml/data_type.h"

namespace platform::ml {

using Shape = std::vector<std::int64_t>;
using Strides = std::vector<std::int64_t>;

// A typed n-dimensional array over a buffer, with explicit strides (in
// elements). A MultiArray is a handle: copies share the same array, and two
// handles are equal exactly when they refer to the same array (identity, as
// the engine relies on when an output is passed on as the next input).
//
// An array either owns its buffer (freed by its deallocator when the last
// handle goes away) or borrows another array's buffer (a view), in which case
// it keeps that buffer alive. Construction never aborts: invalid shapes,
// strides or offsets and failed allocations throw MLError.
//
// Element access by linear index follows the logical row-major order of the
// shape and honours the strides. Hot loops should use data() and strides().
class MultiArray {
 public:
  using Deallocator = std::function<void(void*)>;

  // A null handle; every accessor except the bool conversion requires a
  // non-null array.
  MultiArray() = default;

  // An owning, 64-byte aligned, zero-filled array with dense row-major strides.
  static MultiArray make(const Shape& shape, DataType dataType);
  // An owning, 64-byte aligned, zero-filled array with the given non-negative
  // strides; the buffer covers every element the strides reach.
  static MultiArray make(const Shape& shape, DataType dataType, const Strides& strides);
  // Adopts `data` (which must cover every element the shape and strides reach);
  // `deallocator` runs with `data` when the last handle goes away. An empty
  // deallocator means the memory is not owned and must outlive the array.
  // `capacity` is the number of elements the buffer holds from `data` on
  // (for example including trailing row padding); -1 means storageCount().
  static MultiArray wrap(void* data, const Shape& shape, DataType dataType, const Strides& strides,
                         Deallocator deallocator, std::int64_t capacity = -1);
  // A view over `source`'s memory starting `elementOffset` elements past its
  // data pointer, of `source`'s data type. The view keeps the source's buffer
  // alive; writes through it change the source. Throws MLError when the view
  // would reach outside the source's buffer (its capacity) or the offset is
  // negative.
  static MultiArray view(const MultiArray& source, std::int64_t elementOffset, const Shape& shape,
                         const Strides& strides);

  // Dense row-major strides of `shape` (the last stride 1).
  static Strides denseStrides(const Shape& shape);

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  friend bool operator==(const MultiArray& a, const MultiArray& b) noexcept { return a.impl_ == b.impl_; }
  // An opaque identity, equal for handles of the same array.
  const void* identity() const noexcept { return impl_.get(); }

  const Shape& shape() const;
  const Strides& strides() const;
  DataType dataType() const;
  // Number of elements: the product of the shape (1 for an empty shape).
  std::int64_t count() const;
  // Number of elements between the data pointer and one past the farthest
  // element the strides reach (0 when the array is empty); the storage a
  // contiguous reading of the buffer may touch.
  std::int64_t storageCount() const;
  // Number of elements the underlying buffer holds from data() on; at least
  // storageCount(). Views may cover all of it.
  std::int64_t capacity() const;
  // True when the strides are the dense row-major strides of the shape
  // (dimensions of size 1 may carry any stride).
  bool isContiguous() const;

  void* data() const;
  template <class T>
  T* dataAs() const {
    return static_cast<T*>(data());
  }

  // Offset in elements from data() of the element at a multi-index or at a
  // linear row-major index. Indices are not range-checked in release builds;
  // use value()/setValue() for checked access.
  std::int64_t offsetOf(std::span<const std::int64_t> index) const;
  std::int64_t offsetOfLinear(std::int64_t linearIndex) const;

  // Reads any element as a number whatever the element type. Throws MLError
  // for an index out of range.
  double operator[](std::int64_t linearIndex) const { return value(linearIndex); }
  double value(std::int64_t linearIndex) const;
  double value(std::span<const std::int64_t> index) const;
  double value(std::initializer_list<std::int64_t> index) const {
    return value(std::span<const std::int64_t>(index.begin(), index.size()));
  }
  // An element as a 32-bit integer: int32 elements as stored, floating-point
  // ones truncated toward zero when that lands in the int32 range; none for
  // NaN, infinities and values beyond the range (a model's output is not
  // trusted to hold an integer). Throws MLError for an index out of range.
  std::optional<std::int32_t> int32Value(std::int64_t linearIndex) const;
  // Stores a number, converted to the element type (int32 truncates toward
  // zero and saturates). Throws MLError for an index out of range.
  void setValue(std::int64_t linearIndex, double value) const;
  void setValue(std::span<const std::int64_t> index, double value) const;
  void setValue(std::initializer_list<std::int64_t> index, double v) const {
    setValue(std::span<const std::int64_t>(index.begin(), index.size()), v);
  }

  // Every element in logical row-major order, widened to float (or double).
  std::vector<float> toFloatVector() const;
  std::vector<double> toDoubleVector() const;
  // Copies values element by element from `source` (same count, any element
  // types and layouts) in logical row-major order. Throws MLError when the
  // counts differ.
  void copyValuesFrom(const MultiArray& source) const;
  // Fills every element (not the padding) with `value`.
  void fill(double value) const;

  // A new owning dense array with the same shape, type and values.
  MultiArray clone() const;
  // A new owning dense array of another element type with the same values.
  MultiArray converted(DataType type) const;

  // "MultiArray float32 [1, 2, 3] strides [6, 3, 1]".
  std::string debugDescription() const;

 private:
  struct Impl;
  explicit MultiArray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Formats a shape as "[1, 2, 3]".
std::string formatShape(std::span<const std::int64_t> shape);

}  // namespace platform::ml
