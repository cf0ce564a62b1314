#include "kestrelvox/tts/shared/tts_arrays.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace kestrelvox::TtsArrays {
namespace {

constexpr std::align_val_t alignment{64};

template <typename T>
platform::ml::MultiArray makeDense(const platform::ml::Shape& shape, std::span<const T> values,
                                   platform::ml::DataType type) {
  std::int64_t count = 1;
  for (const std::int64_t dimension : shape) {
    if (dimension < 0 || (dimension > 0 && count > static_cast<std::int64_t>(values.size()) / dimension)) {
      count = -1;
      break;
    }
    count *= dimension;
  }
  if (count != static_cast<std::int64_t>(values.size())) {
    throw std::invalid_argument("array of shape " + platform::ml::formatShape(shape) + " cannot hold " +
                                std::to_string(values.size()) + " values");
  }
  if (values.empty()) return platform::ml::MultiArray::make(shape, type);
  // Every element is written by the copy, so the storage is not cleared first.
  void* storage = ::operator new(values.size_bytes(), alignment);
  std::memcpy(storage, values.data(), values.size_bytes());
  try {
    return platform::ml::MultiArray::wrap(storage, shape, type, platform::ml::MultiArray::denseStrides(shape),
                                          [](void* data) { ::operator delete(data, alignment); });
  } catch (...) {
    ::operator delete(storage, alignment);
    throw;
  }
}

}  // namespace

platform::ml::MultiArray makeFloat32(const platform::ml::Shape& shape, std::span<const float> values) {
  return makeDense(shape, values, platform::ml::DataType::float32);
}

platform::ml::MultiArray makeInt32(const platform::ml::Shape& shape, std::span<const std::int32_t> values) {
  return makeDense(shape, values, platform::ml::DataType::int32);
}

std::vector<float> toFloats(const platform::ml::MultiArray& array) {
  if (array.dataType() == platform::ml::DataType::float32 && array.isContiguous()) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    if (!values.empty()) std::memcpy(values.data(), array.data(), values.size() * sizeof(float));
    return values;
  }
  return array.toFloatVector();
}

}  // namespace kestrelvox::TtsArrays
