#include "platform/ml/feature_value.h"

namespace platform::ml {

std::string_view toString(FeatureType type) {
  switch (type) {
    case FeatureType::invalid: return "invalid";
    case FeatureType::int64: return "int64";
    case FeatureType::double_: return "double";
    case FeatureType::string: return "string";
    case FeatureType::multiArray: return "multiArray";
    case FeatureType::dictionary: return "dictionary";
  }
  return "invalid";
}

FeatureType FeatureValue::type() const {
  switch (value_.index()) {
    case 1: return FeatureType::int64;
    case 2: return FeatureType::double_;
    case 3: return FeatureType::string;
    case 4: return std::get<MultiArray>(value_) ? FeatureType::multiArray : FeatureType::invalid;
    case 5: return FeatureType::dictionary;
    default: return FeatureType::invalid;
  }
}

MultiArray FeatureValue::multiArrayValue() const {
  if (const auto* a = std::get_if<MultiArray>(&value_)) return *a;
  return {};
}

std::optional<std::int64_t> FeatureValue::int64Value() const {
  if (const auto* v = std::get_if<std::int64_t>(&value_)) return *v;
  return std::nullopt;
}

std::optional<double> FeatureValue::doubleValue() const {
  if (const auto* v = std::get_if<double>(&value_)) return *v;
  return std::nullopt;
}

std::optional<std::string> FeatureValue::stringValue() const {
  if (const auto* v = std::get_if<std::string>(&value_)) return *v;
  return std::nullopt;
}

std::optional<FeatureValue::Dictionary> FeatureValue::dictionaryValue() const {
  if (const auto* v = std::get_if<Dictionary>(&value_)) return *v;
  return std::nullopt;
}

}  // namespace platform::ml
