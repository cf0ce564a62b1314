#pragma once

// Strict reading and careful writing of the numbers, texts and flags of JSON
// records. Include from .cpp files only: it pulls in <nlohmann/json.hpp>.
//
// Reading: every key is required, and a value of another JSON type fails with
// nlohmann's type_error (302), so a boolean is not a number and 1.5 is not an
// integer; a number outside the target type's range fails with out_of_range
// (406). Writing: a value that is not finite cannot be written as JSON and
// throws std::invalid_argument naming the key; 32-bit floats are written in
// their shortest form (0.1f as 0.1, which reads back to the same float).

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"

namespace kestrelvox::json_values {

template <typename Json>
[[noreturn]] void failType(const Json& value, const std::string& what, const std::string& key) {
  throw nlohmann::json::type_error::create(
      302, "type must be " + what + " for key \"" + key + "\", but is " + value.type_name(), &value);
}

template <typename Json>
void requireObject(const Json& json) {
  if (!json.is_object()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + json.type_name(),
                                             &json);
  }
}

// `json.at(key)`: a missing key throws out_of_range (403).
template <typename Json>
const Json& field(const Json& json, const std::string& key) {
  requireObject(json);
  return json.at(key);
}

template <typename Json>
double asDouble(const Json& value, const std::string& key) {
  if (!value.is_number()) failType(value, "number", key);
  return value.template get<double>();
}

template <typename Json>
float asFloat(const Json& value, const std::string& key) {
  const double wide = asDouble(value, key);
  const float narrow = static_cast<float>(wide);
  if (std::isinf(narrow) && std::isfinite(wide)) {
    throw nlohmann::json::out_of_range::create(406, "number for key \"" + key + "\" does not fit in a 32-bit float",
                                               &value);
  }
  return narrow;
}

template <typename Json>
std::int64_t asInt64(const Json& value, const std::string& key) {
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.template get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw nlohmann::json::out_of_range::create(406, "number for key \"" + key + "\" does not fit in 64 bits",
                                                 &value);
    }
    return static_cast<std::int64_t>(unsignedValue);
  }
  if (!value.is_number_integer()) failType(value, "integer", key);
  return value.template get<std::int64_t>();
}

// Lenient reading for optional settings: the value of a JSON number with an
// exact integral value (112 or 112.0) that fits 64 bits; nothing for any
// other value, booleans included.
template <typename Json>
std::optional<std::int64_t> integralNumber(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.template get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.template get<double>();
    // 2^63 itself does not fit; every integral double below it does.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(number) || std::trunc(number) != number || number < -limit || number >= limit) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

// The integralNumber() under `key` of an object; `fallback` when the key is
// absent or holds anything else.
template <typename Json>
std::int64_t integerOr(const Json& object, const char* key, std::int64_t fallback) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  return integralNumber(*found).value_or(fallback);
}

// The integers of the array under `key` when every element is an
// integralNumber(); nothing when the key is absent or holds anything else.
template <typename Json>
std::optional<std::vector<std::int64_t>> integerArray(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return std::nullopt;
  std::vector<std::int64_t> values;
  values.reserve(found->size());
  for (const Json& element : *found) {
    const auto value = integralNumber(element);
    if (!value) return std::nullopt;
    values.push_back(*value);
  }
  return values;
}

template <typename Json>
int asInt(const Json& value, const std::string& key) {
  const std::int64_t wide = asInt64(value, key);
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    throw nlohmann::json::out_of_range::create(406, "number for key \"" + key + "\" does not fit in 32 bits", &value);
  }
  return static_cast<int>(wide);
}

template <typename Json>
bool asBool(const Json& value, const std::string& key) {
  if (!value.is_boolean()) failType(value, "boolean", key);
  return value.template get<bool>();
}

template <typename Json>
std::string asString(const Json& value, const std::string& key) {
  if (!value.is_string()) failType(value, "string", key);
  return value.template get<std::string>();
}

template <typename Json>
std::vector<float> asFloats(const Json& value, const std::string& key) {
  if (!value.is_array()) failType(value, "array", key);
  std::vector<float> result;
  result.reserve(value.size());
  for (const Json& element : value) result.push_back(asFloat(element, key));
  return result;
}

template <typename Json>
std::vector<double> asDoubles(const Json& value, const std::string& key) {
  if (!value.is_array()) failType(value, "array", key);
  std::vector<double> result;
  result.reserve(value.size());
  for (const Json& element : value) result.push_back(asDouble(element, key));
  return result;
}

inline double writableDouble(double value, const std::string& key) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument("the value of \"" + key + "\" is not finite and cannot be encoded as JSON");
  }
  return value;
}

inline double writableFloat(float value, const std::string& key) {
  writableDouble(value, key);
  return floatAsShortestDouble(value);
}

template <typename Json>
Json floatArray(const std::vector<float>& values, const std::string& key) {
  Json array = Json::array();
  array.template get_ref<typename Json::array_t&>().reserve(values.size());
  for (const float v : values) array.push_back(writableFloat(v, key));
  return array;
}

template <typename Json>
Json doubleArray(const std::vector<double>& values, const std::string& key) {
  Json array = Json::array();
  array.template get_ref<typename Json::array_t&>().reserve(values.size());
  for (const double v : values) array.push_back(writableDouble(v, key));
  return array;
}

}  // namespace kestrelvox::json_values
