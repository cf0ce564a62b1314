#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/ml/multi_array.h"

// Conversions between value lists and the runtime's arrays.
namespace kestrelvox::StyleTTS2MultiArray {

// Dense arrays filled by one block copy; the shape's element count must
// equal the value count (an empty shape holds one value), else
// std::invalid_argument.
platform::ml::MultiArray makeFloat32(std::span<const float> values, const platform::ml::Shape& shape);
platform::ml::MultiArray makeInt32(std::span<const std::int32_t> values, const platform::ml::Shape& shape);

// Every element in logical row-major order through the array's strides,
// whatever its element type; a dense float32 array in one block copy.
std::vector<float> extractFloats(const platform::ml::MultiArray& array);

std::vector<std::int64_t> shape(const platform::ml::MultiArray& array);

}  // namespace kestrelvox::StyleTTS2MultiArray
