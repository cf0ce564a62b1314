#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/kernels/kernel_types.h"
#include "platform/ml/program/element_type.h"
#include "platform/ml/program/program.h"

// Tensors while a program runs. A TensorValue is a small handle: element
// type, shape and a dense row-major buffer kept alive by `owner`. Operations
// never write into their inputs, so handles may share buffers (a reshape
// shares its input's buffer; a constant's buffer may be a mapped weight file).
namespace platform::ml::program {

using Dims = kernels::SmallShape;

// fp16 elements in templates: the raw 16-bit pattern, distinct from uint16.
struct Fp16 {
  std::uint16_t bits;
};

// The element type a value of a declared type has while the program runs:
// sub-byte integers widen to int8 (int4) or uint8, bf16, fp8 and fp64 are held
// as fp32, uint64 as int64; the others are kept.
ElementType runtimeType(ElementType declared);

// Element count of `shape`; throws std::length_error for a negative extent or
// a count past the allocation limit.
std::int64_t checkedCount(std::span<const std::int64_t> shape);

// Largest buffer one value may take (bytes); larger values fail as a
// prediction error rather than exhausting memory.
inline constexpr std::int64_t kMaxValueBytes = std::int64_t{1} << 34;

struct ListValue;

struct TensorValue {
  ElementType type = ElementType::fp32;
  Dims shape;
  std::int64_t count = 0;
  // Dense row-major elements; string tensors keep theirs in `strings`.
  std::byte* data = nullptr;
  std::shared_ptr<const void> owner;
  std::shared_ptr<const std::vector<std::string>> strings;
  // Set for a list value (make_list and the list operations); `type` is then
  // its elements' type and the shape is empty.
  std::shared_ptr<const ListValue> list;

  // A new, uninitialised buffer for `shape` (64-byte aligned).
  static TensorValue allocate(ElementType type, const Dims& shape);
  static TensorValue allocateStrings(const Dims& shape, std::vector<std::string> values);

  bool isString() const { return type == ElementType::string; }
  bool isList() const { return list != nullptr; }
  std::size_t elementSize() const { return storageSize(type); }
  std::size_t byteSize() const { return static_cast<std::size_t>(count) * elementSize(); }
  std::size_t rank() const { return shape.size(); }
  // True when the buffer is a fresh allocation of the interpreter's own.
  bool ownsFreshBuffer() const;

  template <class T>
  const T* as() const {
    return reinterpret_cast<const T*>(data);
  }
  template <class T>
  T* mutableAs() const {
    return reinterpret_cast<T*>(data);
  }

  // Element `index` (row-major) as a number, whatever the numeric type.
  double number(std::int64_t index) const;
  // Element `index` as an integer (floats truncated toward zero).
  std::int64_t integer(std::int64_t index) const;
  // The same elements under another shape of the same count.
  TensorValue reshaped(const Dims& newShape) const;
};

// The value of a list: its elements, each set or not yet written. Lists are
// values like tensors: writing one makes a new list sharing the elements.
struct ListValue {
  ElementType elementType = ElementType::fp32;
  Dims elementShape;             // -1 where the declaration leaves a size open
  bool elementShapeKnown = false;  // false when the list names no element shape
  bool dynamicLength = true;
  std::vector<TensorValue> elements;
  std::vector<bool> written;
};

// A decoded program constant as a run-time value. Byte-aligned storage is
// shared, narrow floats are widened.
TensorValue valueOfConstant(const Tensor& tensor);

// "[2, 3]".
std::string dimsText(const Dims& dims);

}  // namespace platform::ml::program
