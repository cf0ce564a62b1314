#include "kestrelvox/shared/ml/model_arrays.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/dsp/half.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

template <typename T, typename Convert>
void readRun(const T* source, std::int64_t stride, std::int64_t count, float* destination, Convert convert) {
  for (std::int64_t i = 0; i < count; ++i) destination[i] = convert(source[i * stride]);
}

template <typename T, typename Bad>
std::optional<std::size_t> firstWhere(std::span<const T> values, Bad bad) {
  const auto found = std::find_if(values.begin(), values.end(), bad);
  if (found == values.end()) return std::nullopt;
  return static_cast<std::size_t>(found - values.begin());
}

}  // namespace

std::optional<std::size_t> firstNonFinite(std::span<const float> values) {
  return firstWhere(values, [](float v) { return !std::isfinite(v); });
}

std::optional<std::size_t> firstNonFinite(std::span<const double> values) {
  return firstWhere(values, [](double v) { return !std::isfinite(v); });
}

std::optional<std::size_t> firstInvalidScore(std::span<const float> values) {
  return firstWhere(values, [](float v) { return !isValidScore(v); });
}

std::optional<std::int64_t> firstNonFinite(const ml::MultiArray& array) {
  const std::int64_t count = array.count();
  if (array.dataType() == ml::DataType::int32) return std::nullopt;
  if (array.dataType() == ml::DataType::float32 && array.isContiguous()) {
    const auto bad = firstNonFinite(std::span<const float>(array.dataAs<const float>(), static_cast<std::size_t>(count)));
    if (!bad) return std::nullopt;
    return static_cast<std::int64_t>(*bad);
  }
  for (std::int64_t i = 0; i < count; ++i) {
    if (!std::isfinite(array.value(i))) return i;
  }
  return std::nullopt;
}

std::string nonFiniteOutputText(std::string_view output, std::int64_t index) {
  return std::string(output) + " holds a value that is not finite at index " + std::to_string(index);
}

void readFloats(const ml::MultiArray& array, std::int64_t offset, std::int64_t stride, std::int64_t count,
                float* destination) {
  if (count <= 0) return;
  switch (array.dataType()) {
    case ml::DataType::float32: {
      const float* source = array.dataAs<const float>() + offset;
      if (stride == 1) {
        std::memcpy(destination, source, static_cast<std::size_t>(count) * sizeof(float));
      } else {
        readRun(source, stride, count, destination, [](float v) { return v; });
      }
      return;
    }
    case ml::DataType::float16: {
      const auto* source = array.dataAs<const platform::dsp::HalfBits>() + offset;
      if (stride == 1) {
        platform::dsp::halfToFloat(source, destination, static_cast<std::size_t>(count));
      } else {
        readRun(source, stride, count, destination, [](platform::dsp::HalfBits v) { return platform::dsp::halfToFloat(v); });
      }
      return;
    }
    case ml::DataType::float64:
      readRun(array.dataAs<const double>() + offset, stride, count, destination,
              [](double v) { return static_cast<float>(v); });
      return;
    case ml::DataType::int32:
      readRun(array.dataAs<const std::int32_t>() + offset, stride, count, destination,
              [](std::int32_t v) { return static_cast<float>(v); });
      return;
  }
}

float floatAt(const ml::MultiArray& array, std::int64_t offset) {
  float value = 0;
  readFloats(array, offset, 1, 1, &value);
  return value;
}

ml::MultiArray timeStep(const ml::MultiArray& source, std::int64_t t) {
  if (source.shape().size() != 3 || t < 0 || t >= source.shape()[2]) {
    throw std::out_of_range("No time step " + std::to_string(t) + " in an array of shape " +
                            ml::formatShape(source.shape()));
  }
  const std::int64_t width = source.shape()[1];
  ml::MultiArray step = ml::MultiArray::make({1, width, 1}, ml::DataType::float32);
  readFloats(source, t * source.strides()[2], source.strides()[1], width, step.dataAs<float>());
  return step;
}

ml::MultiArray outputArray(const ml::FeatureProvider& outputs, std::string_view name) {
  const auto value = outputs.featureValue(name);
  return value ? value->multiArrayValue() : ml::MultiArray();
}

ml::MultiArray scaledWaveform(std::span<const float> samples, float scale) {
  ml::MultiArray waveform = ml::MultiArray::make({1, static_cast<std::int64_t>(samples.size())}, ml::DataType::float32);
  float* wave = waveform.dataAs<float>();
  for (std::size_t i = 0; i < samples.size(); ++i) wave[i] = samples[i] * scale;
  return waveform;
}

ml::MultiArray int32Array(const ml::Shape& shape, std::int32_t value) {
  ml::MultiArray array = ml::MultiArray::make(shape, ml::DataType::int32);
  *array.dataAs<std::int32_t>() = value;
  return array;
}

ml::MultiArray int32Scalar(std::int32_t value) { return int32Array({1}, value); }

}  // namespace kestrelvox
