#include "platform/ml/program/value.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/dsp/half.h"

namespace platform::ml::program {

namespace {

// The deleter of the interpreter's own buffers; its type tells them apart
// from borrowed memory.
struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

ElementType runtimeType(ElementType declared) {
  switch (declared) {
    case ElementType::int4: return ElementType::int8;
    case ElementType::uint1:
    case ElementType::uint2:
    case ElementType::uint3:
    case ElementType::uint4:
    case ElementType::uint6: return ElementType::uint8;
    case ElementType::bf16:
    case ElementType::fp8e4m3fn:
    case ElementType::fp8e5m2:
    case ElementType::fp64: return ElementType::fp32;
    case ElementType::uint64: return ElementType::int64;
    default: return declared;
  }
}

std::int64_t checkedCount(std::span<const std::int64_t> shape) {
  std::int64_t n = 1;
  for (const auto d : shape) {
    if (d < 0) throw std::length_error("negative dimension in shape " + dimsText(Dims(shape)));
    if (d != 0 && n > kMaxValueBytes / d) throw std::length_error("shape " + dimsText(Dims(shape)) + " is too large");
    n *= d;
  }
  return n;
}

TensorValue TensorValue::allocate(ElementType type, const Dims& shape) {
  TensorValue v;
  v.type = type;
  v.shape = shape;
  v.count = checkedCount(shape.span());
  const std::size_t size = storageSize(type);
  if (v.count > kMaxValueBytes / static_cast<std::int64_t>(size == 0 ? 1 : size)) {
    throw std::length_error("shape " + dimsText(shape) + " is too large");
  }
  const std::size_t bytes = (static_cast<std::size_t>(v.count) * size + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, bytes == 0 ? 64 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  v.owner = std::shared_ptr<void>(p, AlignedFree{});
  v.data = static_cast<std::byte*>(p);
  return v;
}

TensorValue TensorValue::allocateStrings(const Dims& shape, std::vector<std::string> values) {
  TensorValue v;
  v.type = ElementType::string;
  v.shape = shape;
  v.count = checkedCount(shape.span());
  if (static_cast<std::size_t>(v.count) != values.size()) throw std::invalid_argument("string count does not match the shape");
  v.strings = std::make_shared<const std::vector<std::string>>(std::move(values));
  return v;
}

bool TensorValue::ownsFreshBuffer() const { return std::get_deleter<AlignedFree>(owner) != nullptr; }

namespace {

// Scalar parameters are read as element 0 of whatever value arrives, which
// at run time may be empty.
void requireElement(const TensorValue& v, std::int64_t index) {
  if (index < 0 || index >= v.count) {
    throw std::out_of_range("a value of shape " + dimsText(v.shape) + " has no element " + std::to_string(index));
  }
}

}  // namespace

double TensorValue::number(std::int64_t index) const {
  requireElement(*this, index);
  const std::byte* p = data + static_cast<std::size_t>(index) * elementSize();
  auto load = [p]<class T>(T*) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
  };
  switch (type) {
    case ElementType::fp16: return dsp::halfToFloat(load(static_cast<std::uint16_t*>(nullptr)));
    case ElementType::fp32: return load(static_cast<float*>(nullptr));
    case ElementType::int8: return load(static_cast<std::int8_t*>(nullptr));
    case ElementType::uint8: return load(static_cast<std::uint8_t*>(nullptr));
    case ElementType::boolean: return load(static_cast<std::uint8_t*>(nullptr)) != 0 ? 1.0 : 0.0;
    case ElementType::int16: return load(static_cast<std::int16_t*>(nullptr));
    case ElementType::uint16: return load(static_cast<std::uint16_t*>(nullptr));
    case ElementType::int32: return load(static_cast<std::int32_t*>(nullptr));
    case ElementType::uint32: return load(static_cast<std::uint32_t*>(nullptr));
    case ElementType::int64: return static_cast<double>(load(static_cast<std::int64_t*>(nullptr)));
    default: return 0.0;
  }
}

std::int64_t TensorValue::integer(std::int64_t index) const {
  requireElement(*this, index);
  const std::byte* p = data + static_cast<std::size_t>(index) * elementSize();
  switch (type) {
    case ElementType::int64: {
      std::int64_t v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case ElementType::fp16:
    case ElementType::fp32: {
      const double d = number(index);
      if (!(std::fabs(d) < 9.2e18)) return 0;
      return static_cast<std::int64_t>(d);
    }
    default: return static_cast<std::int64_t>(number(index));
  }
}

TensorValue TensorValue::reshaped(const Dims& newShape) const {
  TensorValue v = *this;
  v.shape = newShape;
  if (checkedCount(newShape.span()) != count) {
    throw std::invalid_argument("cannot reshape " + dimsText(shape) + " to " + dimsText(newShape));
  }
  return v;
}

TensorValue valueOfConstant(const Tensor& tensor) {
  const Dims shape(tensor.shape());
  if (tensor.elementType() == ElementType::string) {
    return TensorValue::allocateStrings(shape, tensor.stringValues());
  }
  const ElementType type = runtimeType(tensor.elementType());
  if (type == tensor.elementType() ||
      (storageSize(type) == storageSize(tensor.elementType()) && !isFloatingPoint(tensor.elementType()) &&
       tensor.elementType() != ElementType::uint64)) {
    // Same storage (sub-byte integers are already one per byte): share it.
    TensorValue v;
    v.type = type;
    v.shape = shape;
    v.count = tensor.count();
    v.data = const_cast<std::byte*>(tensor.bytes().data());
    v.owner = std::make_shared<Tensor>(tensor);
    return v;
  }
  TensorValue v = TensorValue::allocate(type, shape);
  if (type == ElementType::int64) {
    const auto source = tensor.data<std::uint64_t>();
    for (std::int64_t i = 0; i < v.count; ++i) {
      if (source[static_cast<std::size_t>(i)] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::out_of_range("a uint64 constant does not fit in int64");
      }
      v.mutableAs<std::int64_t>()[i] = static_cast<std::int64_t>(source[static_cast<std::size_t>(i)]);
    }
    return v;
  }
  // Narrow and wide floats held as fp32.
  const std::vector<float> floats = tensor.toFloats();
  std::memcpy(v.data, floats.data(), floats.size() * sizeof(float));
  return v;
}

std::string dimsText(const Dims& dims) { return kernels::shapeText(dims.span()); }

}  // namespace platform::ml::program
