#include "kestrelvox/tts/kokoro_ane/pipeline/kokoro_ane_arrays.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/dsp/half.h"

namespace kestrelvox::KokoroAneArrays {

namespace pml = platform::ml;

namespace {

std::int64_t elementCount(const pml::Shape& shape) {
  std::int64_t count = 1;
  for (const std::int64_t size : shape) count *= size;
  return count;
}

void requireCount(const pml::Shape& shape, std::size_t values) {
  if (elementCount(shape) != static_cast<std::int64_t>(values)) {
    throw std::invalid_argument("array of " + std::to_string(elementCount(shape)) + " elements given " +
                                std::to_string(values) + " values");
  }
}

// An empty shape holds one value: made as [1], which holds the same.
pml::MultiArray make(const pml::Shape& shape, pml::DataType type) {
  return pml::MultiArray::make(shape.empty() ? pml::Shape{1} : shape, type);
}

// Element by element, through each element's value as a 32-bit float.
void genericCopy(const pml::MultiArray& source, const pml::MultiArray& target, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) target.setValue(i, static_cast<float>(source.value(i)));
}

pml::MultiArray rebuilt(const pml::Shape& shape, const pml::MultiArray& source, pml::DataType type) {
  const std::int64_t count = elementCount(shape);
  if (source.count() != count) {
    throw std::invalid_argument("array of " + std::to_string(source.count()) + " elements for a shape of " +
                                std::to_string(count));
  }
  const bool dense = isContiguous(source);
  if (dense && source.dataType() == type && source.shape() == shape) return source;
  pml::MultiArray target = make(shape, type);
  const auto n = static_cast<std::size_t>(count);
  if (dense && source.dataType() == type) {
    std::memcpy(target.data(), source.data(), n * (type == pml::DataType::float16 ? 2 : 4));
  } else if (dense && type == pml::DataType::float16 && source.dataType() == pml::DataType::float32) {
    platform::dsp::floatToHalf(source.dataAs<const float>(), target.dataAs<platform::dsp::HalfBits>(), n);
  } else if (dense && type == pml::DataType::float32 && source.dataType() == pml::DataType::float16) {
    platform::dsp::halfToFloat(source.dataAs<const platform::dsp::HalfBits>(), target.dataAs<float>(), n);
  } else {
    genericCopy(source, target, count);
  }
  return target;
}

}  // namespace

pml::MultiArray int32Array(const pml::Shape& shape, std::span<const std::int32_t> values) {
  requireCount(shape, values.size());
  pml::MultiArray array = make(shape, pml::DataType::int32);
  std::memcpy(array.data(), values.data(), values.size_bytes());
  return array;
}

pml::MultiArray float16Array(const pml::Shape& shape, std::span<const float> values) {
  requireCount(shape, values.size());
  pml::MultiArray array = make(shape, pml::DataType::float16);
  platform::dsp::floatToHalf(values.data(), array.dataAs<platform::dsp::HalfBits>(), values.size());
  return array;
}

pml::MultiArray float32Array(const pml::Shape& shape, std::span<const float> values) {
  requireCount(shape, values.size());
  pml::MultiArray array = make(shape, pml::DataType::float32);
  std::memcpy(array.data(), values.data(), values.size_bytes());
  return array;
}

pml::MultiArray float16Array(const pml::Shape& shape, const pml::MultiArray& source) {
  return rebuilt(shape, source, pml::DataType::float16);
}

pml::MultiArray float32Array(const pml::Shape& shape, const pml::MultiArray& source) {
  return rebuilt(shape, source, pml::DataType::float32);
}

std::vector<float> readFloats(const pml::MultiArray& array) {
  const auto count = static_cast<std::size_t>(array.count());
  std::vector<float> values(count);
  if (isContiguous(array) && array.dataType() == pml::DataType::float32) {
    std::memcpy(values.data(), array.data(), count * sizeof(float));
  } else if (isContiguous(array) && array.dataType() == pml::DataType::float16) {
    platform::dsp::halfToFloat(array.dataAs<const platform::dsp::HalfBits>(), values.data(), count);
  } else {
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
  }
  return values;
}

bool isContiguous(const pml::Shape& shape, const pml::Strides& strides) {
  if (shape.size() != strides.size()) return false;
  std::int64_t expected = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    if (shape[i] > 1 && strides[i] != expected) return false;
    if (shape[i] > 1) expected *= shape[i];
  }
  return true;
}

bool isContiguous(const pml::MultiArray& array) { return isContiguous(array.shape(), array.strides()); }

}  // namespace kestrelvox::KokoroAneArrays
