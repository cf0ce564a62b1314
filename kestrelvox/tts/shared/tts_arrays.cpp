#include "kestrelvox/tts/shared/tts_arrays.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace kestrelvox::TtsArrays {
namespace {

template <typename T>
platform::ml::MultiArray makeDense(const platform::ml::Shape& shape, std::span<const T> values,
                                   platform::ml::DataType type) {
  platform::ml::MultiArray array = platform::ml::MultiArray::make(shape, type);
  if (array.count() != static_cast<std::int64_t>(values.size())) {
    throw std::invalid_argument("array of shape " + platform::ml::formatShape(shape) + " cannot hold " +
                                std::to_string(values.size()) + " values");
  }
  if (!values.empty()) std::memcpy(array.data(), values.data(), values.size_bytes());
  return array;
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
