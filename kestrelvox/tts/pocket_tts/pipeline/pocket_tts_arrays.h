#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/ml/feature_provider.h"
#include "platform/ml/multi_array.h"

// Small array helpers the synthesizer's parts share.
namespace kestrelvox::pocket_tts_arrays {

// A dense float32 array of `shape` holding `count` values from `values`.
inline platform::ml::MultiArray floatArray(const platform::ml::Shape& shape, const float* values, std::size_t count) {
  platform::ml::MultiArray array = platform::ml::MultiArray::make(shape, platform::ml::DataType::float32);
  std::copy_n(values, count, array.dataAs<float>());
  return array;
}

// The named output as an array; a null array when absent or no array.
inline platform::ml::MultiArray outputArray(const platform::ml::FeatureProvider& outputs, const std::string& name) {
  const auto value = outputs.featureValue(name);
  return value ? value->multiArrayValue() : platform::ml::MultiArray();
}

}  // namespace kestrelvox::pocket_tts_arrays
