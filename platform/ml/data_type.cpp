#include "platform/ml/data_type.h"

namespace platform::ml {

std::int32_t rawValue(DataType type) {
  switch (type) {
    case DataType::float16: return 65552;
    case DataType::float32: return 65568;
    case DataType::float64: return 65600;
    case DataType::int32: return 131104;
  }
  return 0;
}

std::optional<DataType> dataTypeFromRawValue(std::int32_t code) {
  for (DataType t : {DataType::float16, DataType::float32, DataType::float64, DataType::int32}) {
    if (rawValue(t) == code) return t;
  }
  return std::nullopt;
}

std::string_view toString(DataType type) {
  switch (type) {
    case DataType::float16: return "float16";
    case DataType::float32: return "float32";
    case DataType::float64: return "float64";
    case DataType::int32: return "int32";
  }
  return "unknown";
}

std::size_t elementSize(DataType type) {
  switch (type) {
    case DataType::float16: return 2;
    case DataType::float64: return 8;
    case DataType::float32:
    case DataType::int32: return 4;
  }
  return 4;
}

}  // namespace platform::ml
