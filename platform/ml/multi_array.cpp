#include "platform/ml/multi_array.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/dsp/half.h"
#include "platform/ml/ml_error.h"

namespace platform::ml {

struct MultiArray::Impl {
  Shape shape;
  Strides strides;
  DataType type = DataType::float32;
  void* data = nullptr;
  std::int64_t count = 0;
  std::int64_t storageCount = 0;
  std::int64_t capacity = 0;
  // Keeps the buffer alive; shared by every view of it. Null for memory the
  // array does not own.
  std::shared_ptr<void> owner;
};

namespace {

constexpr std::size_t kAlignment = 64;

[[noreturn]] void invalid(const std::string& message) { throw MLError(MLError::Code::invalidArgument, message); }

// Element count of a shape; refuses negative dimensions and products that do
// not fit the address space for this element size.
std::int64_t checkedCount(const Shape& shape, DataType type) {
  const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(elementSize(type));
  std::int64_t count = 1;
  bool empty = false;
  for (std::int64_t d : shape) {
    if (d < 0) invalid("Invalid multi-array shape " + formatShape(shape) + ": negative dimension");
    if (d == 0) empty = true;
  }
  if (empty) return 0;
  for (std::int64_t d : shape) {
    if (count > limit / d) invalid("Invalid multi-array shape " + formatShape(shape) + ": too many elements");
    count *= d;
  }
  return count;
}

struct Extent {
  std::int64_t low = 0;   // lowest element offset reached (<= 0)
  std::int64_t high = 0;  // highest element offset reached (>= 0)
};

// The element offsets the strides reach for a non-empty shape.
Extent checkedExtent(const Shape& shape, const Strides& strides, DataType type) {
  if (strides.size() != shape.size()) {
    invalid("Multi-array strides " + formatShape(strides) + " do not match shape " + formatShape(shape));
  }
  const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(elementSize(type));
  Extent e;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] <= 1) continue;
    std::int64_t reach = 0;
    if (__builtin_mul_overflow(shape[i] - 1, strides[i], &reach)) invalid("Multi-array strides overflow");
    if (reach >= 0) {
      if (__builtin_add_overflow(e.high, reach, &e.high) || e.high >= limit) invalid("Multi-array strides overflow");
    } else {
      if (__builtin_add_overflow(e.low, reach, &e.low) || -e.low >= limit) invalid("Multi-array strides overflow");
    }
  }
  return e;
}

std::shared_ptr<void> allocateZeroed(std::int64_t elements, DataType type) {
  std::size_t bytes = static_cast<std::size_t>(elements) * elementSize(type);
  bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  if (bytes == 0) bytes = kAlignment;
  void* p = nullptr;
  if (posix_memalign(&p, kAlignment, bytes) != 0 || p == nullptr) {
    throw MLError(MLError::Code::allocationFailed, "Failed to allocate " + std::to_string(bytes) + " bytes");
  }
  std::memset(p, 0, bytes);
  return std::shared_ptr<void>(p, [](void* q) { std::free(q); });
}

double readElement(const void* base, std::int64_t offset, DataType type) {
  switch (type) {
    case DataType::float16: return dsp::halfToFloat(static_cast<const dsp::HalfBits*>(base)[offset]);
    case DataType::float32: return static_cast<const float*>(base)[offset];
    case DataType::float64: return static_cast<const double*>(base)[offset];
    case DataType::int32: return static_cast<const std::int32_t*>(base)[offset];
  }
  return 0.0;
}

std::int32_t toInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

void writeElement(void* base, std::int64_t offset, DataType type, double v) {
  switch (type) {
    case DataType::float16:
      static_cast<dsp::HalfBits*>(base)[offset] = dsp::floatToHalf(static_cast<float>(v));
      return;
    case DataType::float32: static_cast<float*>(base)[offset] = static_cast<float>(v); return;
    case DataType::float64: static_cast<double*>(base)[offset] = v; return;
    case DataType::int32: static_cast<std::int32_t*>(base)[offset] = toInt32(v); return;
  }
}

// Calls body(rowOffset) for every innermost row in logical row-major order;
// each row has shape.back() elements at stride strides.back().
template <class Body>
void forEachRow(const Shape& shape, const Strides& strides, Body&& body) {
  if (shape.empty()) {
    body(std::int64_t{0});
    return;
  }
  for (std::int64_t d : shape) {
    if (d == 0) return;
  }
  const std::size_t outer = shape.size() - 1;
  std::vector<std::int64_t> index(outer, 0);
  std::int64_t offset = 0;
  while (true) {
    body(offset);
    std::size_t dim = outer;
    while (true) {
      if (dim == 0) return;
      --dim;
      if (++index[dim] < shape[dim]) {
        offset += strides[dim];
        break;
      }
      offset -= strides[dim] * (shape[dim] - 1);
      index[dim] = 0;
    }
  }
}

// Converts `n` elements from one strided run to another, any element types.
void convertRun(const void* source, DataType sourceType, std::int64_t sourceStep, void* destination,
                DataType destinationType, std::int64_t destinationStep, std::int64_t n) {
  if (n <= 0) return;
  if (sourceStep == 1 && destinationStep == 1) {
    if (sourceType == destinationType) {
      std::memmove(destination, source, static_cast<std::size_t>(n) * elementSize(sourceType));
      return;
    }
    if (sourceType == DataType::float32 && destinationType == DataType::float16) {
      dsp::floatToHalf(static_cast<const float*>(source), static_cast<dsp::HalfBits*>(destination),
                       static_cast<std::size_t>(n));
      return;
    }
    if (sourceType == DataType::float16 && destinationType == DataType::float32) {
      dsp::halfToFloat(static_cast<const dsp::HalfBits*>(source), static_cast<float*>(destination),
                       static_cast<std::size_t>(n));
      return;
    }
  }
  for (std::int64_t i = 0; i < n; ++i) {
    writeElement(destination, i * destinationStep, destinationType, readElement(source, i * sourceStep, sourceType));
  }
}

}  // namespace

std::string formatShape(std::span<const std::int64_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

Strides MultiArray::denseStrides(const Shape& shape) {
  Strides strides(shape.size(), 1);
  std::int64_t step = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = step;
    step *= std::max<std::int64_t>(shape[i], 1);
  }
  return strides;
}

MultiArray MultiArray::make(const Shape& shape, DataType dataType) {
  checkedCount(shape, dataType);
  return make(shape, dataType, denseStrides(shape));
}

MultiArray MultiArray::make(const Shape& shape, DataType dataType, const Strides& strides) {
  const std::int64_t count = checkedCount(shape, dataType);
  for (std::int64_t s : strides) {
    if (s < 0) invalid("Multi-array strides " + formatShape(strides) + " must not be negative");
  }
  const Extent extent = checkedExtent(shape, strides, dataType);
  auto impl = std::make_shared<Impl>();
  impl->shape = shape;
  impl->strides = strides;
  impl->type = dataType;
  impl->count = count;
  impl->storageCount = count == 0 ? 0 : extent.high + 1;
  impl->capacity = impl->storageCount;
  impl->owner = allocateZeroed(impl->storageCount, dataType);
  impl->data = impl->owner.get();
  return MultiArray(std::move(impl));
}

MultiArray MultiArray::wrap(void* data, const Shape& shape, DataType dataType, const Strides& strides,
                            Deallocator deallocator, std::int64_t capacity) {
  const std::int64_t count = checkedCount(shape, dataType);
  const Extent extent = checkedExtent(shape, strides, dataType);
  if (data == nullptr && count > 0) invalid("Multi-array data pointer is null");
  auto impl = std::make_shared<Impl>();
  impl->shape = shape;
  impl->strides = strides;
  impl->type = dataType;
  impl->count = count;
  impl->storageCount = count == 0 ? 0 : extent.high + 1;
  impl->capacity = std::max(capacity, impl->storageCount);
  impl->data = data;
  if (deallocator) impl->owner = std::shared_ptr<void>(data, std::move(deallocator));
  return MultiArray(std::move(impl));
}

MultiArray MultiArray::view(const MultiArray& source, std::int64_t elementOffset, const Shape& shape,
                            const Strides& strides) {
  if (!source) invalid("Cannot make a view of a null multi-array");
  if (elementOffset < 0) invalid("Multi-array view offset " + std::to_string(elementOffset) + " is negative");
  const DataType type = source.dataType();
  const std::int64_t count = checkedCount(shape, type);
  const Extent extent = checkedExtent(shape, strides, type);
  if (count > 0) {
    // The source's buffer spans [low, capacity) around its data pointer.
    const Extent sourceExtent = source.impl_->count == 0 ? Extent{0, -1}
                                                           : checkedExtent(source.shape(), source.strides(), type);
    const std::int64_t sourceHigh = std::max(sourceExtent.high, source.impl_->capacity - 1);
    std::int64_t low = 0;
    std::int64_t high = 0;
    if (__builtin_add_overflow(elementOffset, extent.low, &low) ||
        __builtin_add_overflow(elementOffset, extent.high, &high) || low < sourceExtent.low || high > sourceHigh) {
      invalid("Multi-array view " + formatShape(shape) + " at offset " + std::to_string(elementOffset) +
              " reaches outside its source " + formatShape(source.shape()));
    }
  }
  auto impl = std::make_shared<Impl>();
  impl->shape = shape;
  impl->strides = strides;
  impl->type = type;
  impl->count = count;
  impl->storageCount = count == 0 ? 0 : extent.high + 1;
  impl->capacity = std::max(impl->storageCount, source.impl_->capacity - elementOffset);
  impl->data = static_cast<char*>(source.impl_->data) + elementOffset * static_cast<std::int64_t>(elementSize(type));
  impl->owner = source.impl_->owner;
  return MultiArray(std::move(impl));
}

const Shape& MultiArray::shape() const { return impl_->shape; }
const Strides& MultiArray::strides() const { return impl_->strides; }
DataType MultiArray::dataType() const { return impl_->type; }
std::int64_t MultiArray::count() const { return impl_->count; }
std::int64_t MultiArray::storageCount() const { return impl_->storageCount; }
std::int64_t MultiArray::capacity() const { return impl_->capacity; }
void* MultiArray::data() const { return impl_->data; }

bool MultiArray::isContiguous() const {
  std::int64_t expected = 1;
  for (std::size_t i = impl_->shape.size(); i-- > 0;) {
    const std::int64_t d = impl_->shape[i];
    if (d > 1 && impl_->strides[i] != expected) return false;
    expected *= std::max<std::int64_t>(d, 1);
  }
  return true;
}

std::int64_t MultiArray::offsetOf(std::span<const std::int64_t> index) const {
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < index.size() && i < impl_->strides.size(); ++i) offset += index[i] * impl_->strides[i];
  return offset;
}

std::int64_t MultiArray::offsetOfLinear(std::int64_t linearIndex) const {
  std::int64_t offset = 0;
  for (std::size_t i = impl_->shape.size(); i-- > 0;) {
    const std::int64_t d = impl_->shape[i];
    if (d == 0) return 0;
    offset += (linearIndex % d) * impl_->strides[i];
    linearIndex /= d;
  }
  return offset;
}

namespace {
void checkLinear(const MultiArray& a, std::int64_t linearIndex) {
  if (linearIndex < 0 || linearIndex >= a.count()) {
    throw MLError(MLError::Code::invalidArgument, "Multi-array index " + std::to_string(linearIndex) +
                                                      " out of range for shape " + formatShape(a.shape()));
  }
}
void checkIndex(const MultiArray& a, std::span<const std::int64_t> index) {
  bool ok = index.size() == a.shape().size();
  for (std::size_t i = 0; ok && i < index.size(); ++i) ok = index[i] >= 0 && index[i] < a.shape()[i];
  if (!ok) {
    throw MLError(MLError::Code::invalidArgument,
                  "Multi-array index " + formatShape(index) + " out of range for shape " + formatShape(a.shape()));
  }
}
}  // namespace

double MultiArray::value(std::int64_t linearIndex) const {
  checkLinear(*this, linearIndex);
  return readElement(impl_->data, offsetOfLinear(linearIndex), impl_->type);
}

double MultiArray::value(std::span<const std::int64_t> index) const {
  checkIndex(*this, index);
  return readElement(impl_->data, offsetOf(index), impl_->type);
}

std::optional<std::int32_t> MultiArray::int32Value(std::int64_t linearIndex) const {
  const double v = value(linearIndex);
  // Exactly the values whose truncation fits: (-2^31 - 1, 2^31).
  if (!(v > -2147483649.0 && v < 2147483648.0)) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

void MultiArray::setValue(std::int64_t linearIndex, double v) const {
  checkLinear(*this, linearIndex);
  writeElement(impl_->data, offsetOfLinear(linearIndex), impl_->type, v);
}

void MultiArray::setValue(std::span<const std::int64_t> index, double v) const {
  checkIndex(*this, index);
  writeElement(impl_->data, offsetOf(index), impl_->type, v);
}

std::vector<double> MultiArray::toDoubleVector() const {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(impl_->count));
  if (impl_->count == 0) return out;
  const std::int64_t rowLength = impl_->shape.empty() ? 1 : impl_->shape.back();
  const std::int64_t rowStride = impl_->shape.empty() ? 1 : impl_->strides.back();
  forEachRow(impl_->shape, impl_->strides, [&](std::int64_t row) {
    for (std::int64_t i = 0; i < rowLength; ++i) out.push_back(readElement(impl_->data, row + i * rowStride, impl_->type));
  });
  return out;
}

std::vector<float> MultiArray::toFloatVector() const {
  std::vector<float> out(static_cast<std::size_t>(impl_->count));
  if (impl_->count == 0) return out;
  const std::int64_t rowLength = impl_->shape.empty() ? 1 : impl_->shape.back();
  const std::int64_t rowStride = impl_->shape.empty() ? 1 : impl_->strides.back();
  const std::size_t size = elementSize(impl_->type);
  float* next = out.data();
  forEachRow(impl_->shape, impl_->strides, [&](std::int64_t row) {
    convertRun(static_cast<const char*>(impl_->data) + row * static_cast<std::int64_t>(size), impl_->type, rowStride,
               next, DataType::float32, 1, rowLength);
    next += rowLength;
  });
  return out;
}

void MultiArray::copyValuesFrom(const MultiArray& source) const {
  if (source.count() != count()) {
    throw MLError(MLError::Code::invalidArgument, "Cannot copy " + std::to_string(source.count()) +
                                                      " values into a multi-array of " + std::to_string(count()));
  }
  if (count() == 0 || source == *this) return;
  // Memory shared with the source (a view of it, or the same buffer) goes
  // through a private copy so no value is overwritten before it is read.
  const auto* sourceBegin = static_cast<const char*>(source.data());
  const auto* sourceEnd = sourceBegin + source.storageCount() * static_cast<std::int64_t>(elementSize(source.dataType()));
  const auto* ownBegin = static_cast<const char*>(data());
  const auto* ownEnd = ownBegin + storageCount() * static_cast<std::int64_t>(elementSize(dataType()));
  if (sourceBegin < ownEnd && ownBegin < sourceEnd) {
    copyValuesFrom(source.clone());
    return;
  }
  const DataType sourceType = source.dataType();
  if (source.isContiguous() && isContiguous()) {
    convertRun(source.data(), sourceType, 1, data(), impl_->type, 1, count());
    return;
  }
  const Shape& shape = impl_->shape;
  if (source.shape() == shape && !shape.empty()) {
    const std::int64_t rowLength = shape.back();
    const std::int64_t fromStep = source.strides().back();
    const std::int64_t toStep = impl_->strides.back();
    const std::size_t fromSize = elementSize(sourceType);
    const std::size_t toSize = elementSize(impl_->type);
    // Walk the destination's rows; the source row follows from the same index.
    std::int64_t row = 0;
    forEachRow(shape, impl_->strides, [&](std::int64_t toOffset) {
      const std::int64_t fromOffset = source.offsetOfLinear(row * rowLength);
      convertRun(static_cast<const char*>(source.data()) + fromOffset * static_cast<std::int64_t>(fromSize), sourceType,
                 fromStep, static_cast<char*>(data()) + toOffset * static_cast<std::int64_t>(toSize), impl_->type,
                 toStep, rowLength);
      ++row;
    });
    return;
  }
  // Different shapes with the same count: element by element in logical order.
  for (std::int64_t i = 0; i < count(); ++i) {
    writeElement(data(), offsetOfLinear(i), impl_->type, readElement(source.data(), source.offsetOfLinear(i), sourceType));
  }
}

void MultiArray::fill(double v) const {
  if (count() == 0) return;
  const std::int64_t rowLength = impl_->shape.empty() ? 1 : impl_->shape.back();
  const std::int64_t rowStride = impl_->shape.empty() ? 1 : impl_->strides.back();
  if (impl_->type == DataType::float32 && rowStride == 1) {
    float* base = static_cast<float*>(impl_->data);
    const auto f = static_cast<float>(v);
    forEachRow(impl_->shape, impl_->strides, [&](std::int64_t row) { std::fill(base + row, base + row + rowLength, f); });
    return;
  }
  forEachRow(impl_->shape, impl_->strides, [&](std::int64_t row) {
    for (std::int64_t i = 0; i < rowLength; ++i) writeElement(impl_->data, row + i * rowStride, impl_->type, v);
  });
}

MultiArray MultiArray::clone() const { return converted(impl_->type); }

MultiArray MultiArray::converted(DataType type) const {
  MultiArray out = make(impl_->shape, type);
  out.copyValuesFrom(*this);
  return out;
}

std::string MultiArray::debugDescription() const {
  if (!impl_) return "MultiArray null";
  return "MultiArray " + std::string(toString(impl_->type)) + " " + formatShape(impl_->shape) + " strides " +
         formatShape(impl_->strides);
}

}  // namespace platform::ml
