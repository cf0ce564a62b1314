#include "platform/ml/feature_provider.h"

namespace platform::ml {

std::set<std::string> DictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : features_) names.insert(name);
  return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(std::string_view name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

MultiArray DictionaryFeatureProvider::multiArray(std::string_view name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return {};
  return it->second.multiArrayValue();
}

}  // namespace platform::ml
