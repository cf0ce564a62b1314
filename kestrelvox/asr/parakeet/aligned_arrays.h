#pragma once

#include "platform/ml/multi_array.h"

namespace kestrelvox {

// A zero-filled, 64-byte aligned array whose innermost axis is padded to a
// multiple of 16 elements, the layout the model runtime prefers for inputs.
// Callers read the strides instead of assuming contiguity. Throws the
// runtime's error when the memory cannot be obtained.
platform::ml::MultiArray makeAlignedArray(const platform::ml::Shape& shape, platform::ml::DataType dataType);

}  // namespace kestrelvox
