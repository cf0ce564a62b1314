#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/ml/multi_array.h"

namespace platform::ml {

enum class FeatureType { invalid, int64, double_, string, multiArray, dictionary };

// "invalid", "int64", "double", "string", "multiArray", "dictionary".
std::string_view toString(FeatureType type);

// One value passed to or returned by a model. Copies share a contained
// multi-array (it is a handle), so passing a value on never copies tensor data.
class FeatureValue {
 public:
  using Dictionary = std::map<std::string, double>;

  FeatureValue() = default;  // invalid
  FeatureValue(MultiArray array) : value_(std::move(array)) {}  // NOLINT: implicit on purpose
  static FeatureValue int64(std::int64_t v) { return FeatureValue(Storage(v)); }
  static FeatureValue double_(double v) { return FeatureValue(Storage(v)); }
  static FeatureValue string(std::string v) { return FeatureValue(Storage(std::move(v))); }
  static FeatureValue dictionary(Dictionary v) { return FeatureValue(Storage(std::move(v))); }

  FeatureType type() const;

  // The contained array, or a null handle for any other type.
  MultiArray multiArrayValue() const;
  std::optional<std::int64_t> int64Value() const;
  std::optional<double> doubleValue() const;
  std::optional<std::string> stringValue() const;
  std::optional<Dictionary> dictionaryValue() const;

 private:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, MultiArray, Dictionary>;
  explicit FeatureValue(Storage s) : value_(std::move(s)) {}
  Storage value_;
};

}  // namespace platform::ml
