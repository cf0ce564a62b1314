#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/ml/data_type.h"

namespace platform::ml::program {

// Element type of a program value or constant, as written in the program
// text ("fp16", "int4", "bool", ...).
enum class ElementType : std::uint8_t {
  fp16,
  fp32,
  fp64,
  bf16,
  fp8e4m3fn,
  fp8e5m2,
  int4,
  int8,
  int16,
  int32,
  int64,
  uint1,
  uint2,
  uint3,
  uint4,
  uint6,
  uint8,
  uint16,
  uint32,
  uint64,
  boolean,
  string,
};

// The name used in program text.
std::string_view toString(ElementType type);
std::optional<ElementType> elementTypeFromString(std::string_view name);

// Width of one element in a packed buffer (a weight blob): 3 for uint3, 16 for
// fp16, 0 for strings.
int bitWidth(ElementType type);

// Bytes one element takes once decoded in memory. Sub-byte integers are
// unpacked to one byte each (int4 signed, the others unsigned), half-width
// floats (fp16, bf16) keep their 16-bit patterns, fp8 keeps its byte, bool is
// one byte 0 or 1. 0 for strings (kept as std::string).
std::size_t storageSize(ElementType type);

bool isFloatingPoint(ElementType type);
bool isSignedInteger(ElementType type);
bool isUnsignedInteger(ElementType type);

// The layer's array type of an element type, where there is one.
std::optional<DataType> toDataType(ElementType type);
ElementType fromDataType(DataType type);

// Weight-file data type codes.
std::optional<ElementType> elementTypeFromBlobCode(std::uint32_t code);
std::optional<std::uint32_t> blobCode(ElementType type);

// Widening of the narrow float formats (exact).
float bf16ToFloat(std::uint16_t bits);
float fp8e4m3fnToFloat(std::uint8_t bits);
float fp8e5m2ToFloat(std::uint8_t bits);

// Narrowing to them: round to nearest, ties to even.
std::uint16_t floatToBf16(float value);
// The byte whose `decode` (fp8e4m3fnToFloat or fp8e5m2ToFloat) is nearest to
// `value`.
std::uint8_t nearestFp8(double value, float (*decode)(std::uint8_t));

}  // namespace platform::ml::program
