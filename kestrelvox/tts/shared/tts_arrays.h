#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/ml/multi_array.h"

// Dense model inputs made from values in row-major order with one block copy,
// and model outputs read back as values.
namespace kestrelvox::TtsArrays {

// Throw std::invalid_argument when the value count is not the shape's
// element count.
platform::ml::MultiArray makeFloat32(const platform::ml::Shape& shape, std::span<const float> values);
platform::ml::MultiArray makeInt32(const platform::ml::Shape& shape, std::span<const std::int32_t> values);

// Every element in logical row-major order through the array's strides,
// whatever its element type; a dense float32 array in one block copy.
std::vector<float> toFloats(const platform::ml::MultiArray& array);

}  // namespace kestrelvox::TtsArrays
