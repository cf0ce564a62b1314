#include "kestrelvox/shared/ml/zero_copy_feature_provider.h"

#include <algorithm>

namespace kestrelvox {

namespace ml = platform::ml;

namespace {
std::set<std::string> namesOf(const ZeroCopyFeatureProvider::Features& features) {
  std::set<std::string> names;
  for (const auto& [name, value] : features) names.insert(name);
  return names;
}
std::optional<ml::FeatureValue> lookup(const ZeroCopyFeatureProvider::Features& features, std::string_view name) {
  auto it = features.find(name);
  if (it == features.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const { return namesOf(features_); }

std::optional<ml::FeatureValue> ZeroCopyFeatureProvider::featureValue(std::string_view name) const {
  return lookup(features_, name);
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const ml::FeatureProvider& source,
                                                                        std::string_view outputName,
                                                                        std::string inputName) {
  auto value = source.featureValue(outputName);
  if (!value) return nullptr;
  Features features;
  features.emplace(std::move(inputName), std::move(*value));
  return std::make_shared<ZeroCopyFeatureProvider>(std::move(features));
}

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const { return namesOf(features_); }

std::optional<ml::FeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(std::string_view name) const {
  return lookup(features_, name);
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const ml::FeatureProvider& source, std::string_view outputName, std::string inputName,
    Features additionalFeatures) {
  auto value = source.featureValue(outputName);
  if (!value) return nullptr;
  additionalFeatures.insert_or_assign(std::move(inputName), std::move(*value));
  return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<ml::MultiArray>& waveforms, const std::vector<ml::MultiArray>& masks) {
  const std::size_t n = std::min(waveforms.size(), masks.size());
  std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
  providers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        Features{{"waveform", waveforms[i]}, {"mask", masks[i]}}));
  }
  return providers;
}

}  // namespace kestrelvox
