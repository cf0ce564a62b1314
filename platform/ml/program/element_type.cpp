#include "platform/ml/program/element_type.h"

#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "platform/dsp/half.h"

namespace platform::ml::program {

namespace {

struct TypeInfo {
  ElementType type;
  std::string_view name;
  int bits;
  std::size_t storage;
  int blobCode;  // -1: none
};

constexpr std::array<TypeInfo, 22> kTypes{{
    {ElementType::fp16, "fp16", 16, 2, 1},
    {ElementType::fp32, "fp32", 32, 4, 2},
    {ElementType::fp64, "fp64", 64, 8, -1},
    {ElementType::bf16, "bf16", 16, 2, 5},
    {ElementType::fp8e4m3fn, "fp8e4m3fn", 8, 1, 16},
    {ElementType::fp8e5m2, "fp8e5m2", 8, 1, 17},
    {ElementType::int4, "int4", 4, 1, 8},
    {ElementType::int8, "int8", 8, 1, 4},
    {ElementType::int16, "int16", 16, 2, 6},
    {ElementType::int32, "int32", 32, 4, 14},
    {ElementType::int64, "int64", 64, 8, -1},
    {ElementType::uint1, "uint1", 1, 1, 9},
    {ElementType::uint2, "uint2", 2, 1, 10},
    {ElementType::uint3, "uint3", 3, 1, 12},
    {ElementType::uint4, "uint4", 4, 1, 11},
    {ElementType::uint6, "uint6", 6, 1, 13},
    {ElementType::uint8, "uint8", 8, 1, 3},
    {ElementType::uint16, "uint16", 16, 2, 7},
    {ElementType::uint32, "uint32", 32, 4, 15},
    {ElementType::uint64, "uint64", 64, 8, -1},
    {ElementType::boolean, "bool", 8, 1, -1},
    {ElementType::string, "string", 0, 0, -1},
}};

const TypeInfo& info(ElementType type) { return kTypes[static_cast<std::size_t>(type)]; }

}  // namespace

std::string_view toString(ElementType type) { return info(type).name; }

std::optional<ElementType> elementTypeFromString(std::string_view name) {
  for (const auto& t : kTypes) {
    if (t.name == name) return t.type;
  }
  return std::nullopt;
}

int bitWidth(ElementType type) { return info(type).bits; }
std::size_t storageSize(ElementType type) { return info(type).storage; }

bool isFloatingPoint(ElementType type) {
  switch (type) {
    case ElementType::fp16:
    case ElementType::fp32:
    case ElementType::fp64:
    case ElementType::bf16:
    case ElementType::fp8e4m3fn:
    case ElementType::fp8e5m2:
      return true;
    default:
      return false;
  }
}

bool isSignedInteger(ElementType type) {
  switch (type) {
    case ElementType::int4:
    case ElementType::int8:
    case ElementType::int16:
    case ElementType::int32:
    case ElementType::int64:
      return true;
    default:
      return false;
  }
}

bool isUnsignedInteger(ElementType type) {
  switch (type) {
    case ElementType::uint1:
    case ElementType::uint2:
    case ElementType::uint3:
    case ElementType::uint4:
    case ElementType::uint6:
    case ElementType::uint8:
    case ElementType::uint16:
    case ElementType::uint32:
    case ElementType::uint64:
      return true;
    default:
      return false;
  }
}

std::optional<DataType> toDataType(ElementType type) {
  switch (type) {
    case ElementType::fp16: return DataType::float16;
    case ElementType::fp32: return DataType::float32;
    case ElementType::fp64: return DataType::float64;
    case ElementType::int32: return DataType::int32;
    default: return std::nullopt;
  }
}

ElementType fromDataType(DataType type) {
  switch (type) {
    case DataType::float16: return ElementType::fp16;
    case DataType::float32: return ElementType::fp32;
    case DataType::float64: return ElementType::fp64;
    case DataType::int32: return ElementType::int32;
  }
  return ElementType::fp32;
}

std::optional<ElementType> elementTypeFromBlobCode(std::uint32_t code) {
  for (const auto& t : kTypes) {
    if (t.blobCode >= 0 && static_cast<std::uint32_t>(t.blobCode) == code) return t.type;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> blobCode(ElementType type) {
  const int code = info(type).blobCode;
  if (code < 0) return std::nullopt;
  return static_cast<std::uint32_t>(code);
}

float bf16ToFloat(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

float fp8e4m3fnToFloat(std::uint8_t bits) {
  // 1 sign, 4 exponent (bias 7), 3 mantissa bits; no infinities, and only the
  // all-ones pattern (either sign) is NaN.
  const bool negative = (bits & 0x80) != 0;
  const int exponent = (bits >> 3) & 0x0F;
  const int mantissa = bits & 0x07;
  float value;
  if (exponent == 0x0F && mantissa == 0x07) {
    value = std::numeric_limits<float>::quiet_NaN();
  } else if (exponent == 0) {
    value = std::ldexp(static_cast<float>(mantissa), -9);  // mantissa/8 * 2^-6
  } else {
    value = std::ldexp(static_cast<float>(8 + mantissa), exponent - 10);  // (1 + m/8) * 2^(e-7)
  }
  return negative ? -value : value;
}

float fp8e5m2ToFloat(std::uint8_t bits) {
  // The upper byte of a binary16 value.
  return dsp::halfToFloat(static_cast<dsp::HalfBits>(static_cast<std::uint16_t>(bits) << 8));
}

std::uint16_t floatToBf16(float value) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  if (std::isnan(value)) return static_cast<std::uint16_t>((bits >> 16) | 0x40);
  bits += 0x7FFF + ((bits >> 16) & 1);  // round to nearest even
  return static_cast<std::uint16_t>(bits >> 16);
}

std::uint8_t nearestFp8(double value, float (*decode)(std::uint8_t)) {
  int best = 0;
  double bestError = std::numeric_limits<double>::infinity();
  for (int b = 0; b < 256; ++b) {
    const double candidate = decode(static_cast<std::uint8_t>(b));
    if (std::isnan(candidate)) {
      if (std::isnan(value)) return static_cast<std::uint8_t>(b);
      continue;
    }
    const double error = std::fabs(candidate - value);
    if (error < bestError || (error == bestError && (b & 1) == 0 && (best & 1) != 0)) {
      best = b;
      bestError = error;
    }
  }
  return static_cast<std::uint8_t>(best);
}

}  // namespace platform::ml::program
