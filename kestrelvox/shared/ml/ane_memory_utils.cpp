#include "kestrelvox/shared/ml/ane_memory_utils.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/dsp/half.h"
#include "platform/ml/ml_error.h"

namespace kestrelvox {

namespace ml = platform::ml;
using Error = ANEMemoryUtils::ANEMemoryError;

namespace {

std::string describe(Error::Case c) {
  // The platform's generic text for an error without a description of its own.
  return "The operation couldn\u2019t be completed. (Kestrelvox.ANEMemoryUtils.ANEMemoryError error " +
         std::to_string(static_cast<int>(c)) + ".)";
}

// Padded row-major strides; false when a stride does not fit.
bool optimalStrides(const ml::Shape& shape, ml::Strides& strides) {
  const std::size_t n = shape.size();
  strides.assign(n, 1);
  if (n <= 1) return true;
  const std::int64_t tile = ANEMemoryUtils::aneTileSize;
  const std::int64_t last = std::max<std::int64_t>(shape[n - 1], 0);
  if (last > std::numeric_limits<std::int64_t>::max() - tile) return false;
  strides[n - 2] = (last + tile - 1) / tile * tile;
  for (std::size_t i = n - 2; i-- > 0;) {
    if (__builtin_mul_overflow(strides[i + 1], shape[i + 1], &strides[i])) return false;
  }
  return true;
}

// Elements the padded layout spans (first stride x first dimension), or
// invalidShape for negative or overflowing shapes.
std::int64_t paddedElementCount(const ml::Shape& shape, const ml::Strides& strides, std::size_t elementSize) {
  for (std::int64_t d : shape) {
    if (d < 0) throw Error(Error::Case::invalidShape);
  }
  if (shape.empty()) return 0;
  std::int64_t count = 0;
  if (__builtin_mul_overflow(strides[0], shape[0], &count) ||
      count > std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(elementSize)) {
    throw Error(Error::Case::invalidShape);
  }
  return count;
}

// Calls body(offsetA, offsetB) for each innermost row of `shape` in row-major order.
template <class Body>
void forEachRowPair(const ml::Shape& shape, const ml::Strides& a, const ml::Strides& b, Body&& body) {
  for (std::int64_t d : shape) {
    if (d == 0) return;
  }
  const std::size_t outer = shape.size() - 1;
  std::vector<std::int64_t> index(outer, 0);
  std::int64_t offA = 0;
  std::int64_t offB = 0;
  while (true) {
    body(offA, offB);
    std::size_t dim = outer;
    while (true) {
      if (dim == 0) return;
      --dim;
      if (++index[dim] < shape[dim]) {
        offA += a[dim];
        offB += b[dim];
        break;
      }
      offA -= a[dim] * (shape[dim] - 1);
      offB -= b[dim] * (shape[dim] - 1);
      index[dim] = 0;
    }
  }
}

}  // namespace

ANEMemoryUtils::ANEMemoryError::ANEMemoryError(Case c) : std::runtime_error(describe(c)), case_(c) {}

ml::Strides ANEMemoryUtils::calculateOptimalStrides(const ml::Shape& shape) {
  ml::Strides strides;
  if (!optimalStrides(shape, strides)) {
    // Shapes this large cannot be allocated; keep the result defined.
    for (auto& s : strides) s = std::numeric_limits<std::int64_t>::max();
    strides.back() = 1;
  }
  return strides;
}

std::size_t ANEMemoryUtils::getElementSize(ml::DataType dataType) {
  switch (dataType) {
    case ml::DataType::float16: return 2;
    case ml::DataType::float64: return 8;
    default: return 4;
  }
}

ml::MultiArray ANEMemoryUtils::createAlignedArray(const ml::Shape& shape, ml::DataType dataType, bool zeroClear) {
  for (std::int64_t d : shape) {
    if (d < 0) throw Error(Error::Case::invalidShape);
  }
  const std::size_t size = getElementSize(dataType);
  ml::Strides strides;
  if (!optimalStrides(shape, strides)) throw Error(Error::Case::invalidShape);
  const std::int64_t elements = paddedElementCount(shape, strides, size);
  std::size_t bytes = static_cast<std::size_t>(elements) * size;
  if (bytes > std::numeric_limits<std::size_t>::max() - aneAlignment) throw Error(Error::Case::invalidShape);
  bytes = (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
  if (bytes == 0) bytes = aneAlignment;

  void* buffer = nullptr;
  if (posix_memalign(&buffer, aneAlignment, bytes) != 0 || buffer == nullptr) {
    throw Error(Error::Case::allocationFailed);
  }
  if (zeroClear) std::memset(buffer, 0, bytes);
  try {
    return ml::MultiArray::wrap(buffer, shape, dataType, strides, [](void* p) { std::free(p); },
                                static_cast<std::int64_t>(bytes / size));
  } catch (...) {
    std::free(buffer);
    throw;
  }
}

ml::MultiArray ANEMemoryUtils::createZeroCopyView(const ml::MultiArray& source, std::int64_t offset,
                                                  const ml::Shape& shape, const std::optional<ml::Strides>& strides) {
  const ml::Strides viewStrides = strides ? *strides : calculateOptimalStrides(shape);
  if (offset < 0 || viewStrides.size() != shape.size()) throw Error(Error::Case::invalidShape);
  const std::size_t size = getElementSize(source.dataType());
  const std::int64_t needed = paddedElementCount(shape, viewStrides, size);
  std::int64_t available = 0;
  if (!source.shape().empty() && __builtin_mul_overflow(source.strides()[0], source.shape()[0], &available)) {
    throw Error(Error::Case::invalidShape);
  }
  std::int64_t end = 0;
  if (__builtin_add_overflow(offset, needed, &end) || end > available) throw Error(Error::Case::invalidShape);
  return ml::MultiArray::view(source, offset, shape, viewStrides);
}

ml::MultiArray ANEMemoryUtils::convertToFloat16(const ml::MultiArray& source) {
  if (source.dataType() != ml::DataType::float32) throw Error(Error::Case::unsupportedDataType);
  // Zero-cleared so the row padding holds defined values.
  ml::MultiArray result = createAlignedArray(source.shape(), ml::DataType::float16, true);
  if (source.count() == 0) return result;
  if (source.shape().empty()) {
    *result.dataAs<platform::dsp::HalfBits>() = platform::dsp::floatToHalf(*source.dataAs<float>());
    return result;
  }
  const std::int64_t rowLength = source.shape().back();
  const std::int64_t sourceStep = source.strides().back();
  const float* from = source.dataAs<float>();
  auto* to = result.dataAs<platform::dsp::HalfBits>();
  forEachRowPair(source.shape(), source.strides(), result.strides(), [&](std::int64_t a, std::int64_t b) {
    if (sourceStep == 1) {
      platform::dsp::floatToHalf(from + a, to + b, static_cast<std::size_t>(rowLength));
    } else {
      for (std::int64_t i = 0; i < rowLength; ++i) to[b + i] = platform::dsp::floatToHalf(from[a + i * sourceStep]);
    }
  });
  return result;
}

void ANEMemoryUtils::strideAwareCopy(const ml::MultiArray& from, const ml::MultiArray& to) {
  if (!from || !to || from.shape().empty()) return;
  if (from.shape() != to.shape()) return;
  if (from.dataType() != to.dataType() || from.strides().back() != 1 || to.strides().back() != 1) {
    to.copyValuesFrom(from);
    return;
  }
  const std::size_t size = getElementSize(from.dataType());
  auto* source = static_cast<const char*>(from.data());
  auto* destination = static_cast<char*>(to.data());
  if (from.strides() == to.strides()) {
    // One block, padding included, up to the last element either array reaches.
    std::memmove(destination, source, static_cast<std::size_t>(from.storageCount()) * size);
    return;
  }
  const std::size_t rowBytes = static_cast<std::size_t>(from.shape().back()) * size;
  forEachRowPair(from.shape(), from.strides(), to.strides(), [&](std::int64_t a, std::int64_t b) {
    std::memmove(destination + b * static_cast<std::int64_t>(size), source + a * static_cast<std::int64_t>(size),
                 rowBytes);
  });
}

}  // namespace kestrelvox
