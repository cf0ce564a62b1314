#pragma once

#include <optional>
#include <string_view>

namespace kestrelvox {

// Encoder precision of the unified Parakeet recognizer.
enum class UnifiedEncoderPrecision { int8, fp16 };

inline std::string_view toString(UnifiedEncoderPrecision precision) {
  return precision == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}

inline std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecisionFromString(std::string_view rawValue) {
  if (rawValue == "int8") return UnifiedEncoderPrecision::int8;
  if (rawValue == "fp16") return UnifiedEncoderPrecision::fp16;
  return std::nullopt;
}

}  // namespace kestrelvox
