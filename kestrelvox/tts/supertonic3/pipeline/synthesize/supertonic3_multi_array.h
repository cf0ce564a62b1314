#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/ml/multi_array.h"

// Conversions between value lists and the runtime's arrays.
namespace kestrelvox::Supertonic3MultiArray {

// Dense arrays holding `values` in row-major order, filled by one block
// copy. Throws Supertonic3Error::invalidTensorShape (stage "makeFloat32",
// respectively "makeInt32") when the value count is not the shape's element
// count (an empty shape holds one value).
platform::ml::MultiArray makeFloat32(std::span<const float> values, const platform::ml::Shape& shape);
platform::ml::MultiArray makeInt32(std::span<const std::int32_t> values, const platform::ml::Shape& shape);

// Every element in logical row-major order through the array's strides,
// whatever its element type.
std::vector<float> extractFloats(const platform::ml::MultiArray& array);

}  // namespace kestrelvox::Supertonic3MultiArray
