#pragma once

#include <optional>
#include <string_view>

namespace kestrelvox {

// Weight precision of the Canary encoder and decoder bundles.
enum class CanaryPrecision { int4, fp16, int8 };

inline std::string_view toString(CanaryPrecision precision) {
  switch (precision) {
    case CanaryPrecision::int4: return "int4";
    case CanaryPrecision::fp16: return "fp16";
    case CanaryPrecision::int8: return "int8";
  }
  return "int4";
}

// Exact, case-sensitive.
inline std::optional<CanaryPrecision> canaryPrecisionFromString(std::string_view rawValue) {
  for (auto precision : {CanaryPrecision::int4, CanaryPrecision::fp16, CanaryPrecision::int8}) {
    if (toString(precision) == rawValue) return precision;
  }
  return std::nullopt;
}

}  // namespace kestrelvox
