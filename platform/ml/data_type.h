#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::ml {

// Element type of a multi-array.
enum class DataType { float16, float32, float64, int32 };

// The platform's numeric code of the element type, as printed in messages:
// float16 65552, float32 65568, float64 65600, int32 131104.
std::int32_t rawValue(DataType type);
std::optional<DataType> dataTypeFromRawValue(std::int32_t code);

// "float16", "float32", "float64", "int32".
std::string_view toString(DataType type);

// Bytes per element: 2, 4, 8, 4.
std::size_t elementSize(DataType type);

}  // namespace platform::ml
