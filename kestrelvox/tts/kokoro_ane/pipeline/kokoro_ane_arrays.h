#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/ml/multi_array.h"

// Plain values to model arrays of 32-bit integers and 16- or 32-bit floats
// and back. Dense arrays of the float types are converted or copied in one
// block; anything else goes element by element.
namespace kestrelvox::KokoroAneArrays {

// The shape's element count must equal the number of values (an empty
// shape holds one value); otherwise std::invalid_argument.
platform::ml::MultiArray int32Array(const platform::ml::Shape& shape, std::span<const std::int32_t> values);
platform::ml::MultiArray float16Array(const platform::ml::Shape& shape, std::span<const float> values);
platform::ml::MultiArray float32Array(const platform::ml::Shape& shape, std::span<const float> values);

// `source` (holding exactly the shape's element count) as a dense array of
// the target type. A dense source of that type already is passed on as it
// is, never copied.
platform::ml::MultiArray float16Array(const platform::ml::Shape& shape, const platform::ml::MultiArray& source);
platform::ml::MultiArray float32Array(const platform::ml::Shape& shape, const platform::ml::MultiArray& source);

// Every element, by linear index.
std::vector<float> readFloats(const platform::ml::MultiArray& array);

// Whether the strides are the dense row-major ones; a dimension of size 0 or
// 1 may have any stride.
bool isContiguous(const platform::ml::Shape& shape, const platform::ml::Strides& strides);
bool isContiguous(const platform::ml::MultiArray& array);

}  // namespace kestrelvox::KokoroAneArrays
