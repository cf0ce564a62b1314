#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/feature_provider.h"

namespace kestrelvox {

// Hands existing feature values (array handles, not copies) to a prediction.
// Immutable after construction.
class ZeroCopyFeatureProvider : public platform::ml::FeatureProvider {
 public:
  using Features = std::map<std::string, platform::ml::FeatureValue, std::less<>>;

  explicit ZeroCopyFeatureProvider(Features features) : features_(std::move(features)) {}

  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;

  // A provider whose only feature is `source`'s output `outputName` under
  // `inputName`; null when the source has no such output.
  static std::shared_ptr<ZeroCopyFeatureProvider> chain(const platform::ml::FeatureProvider& source,
                                                        std::string_view outputName, std::string inputName);

 private:
  Features features_;
};

// The diarizers' two-input variant.
class ZeroCopyDiarizerFeatureProvider : public platform::ml::FeatureProvider {
 public:
  using Features = ZeroCopyFeatureProvider::Features;

  explicit ZeroCopyDiarizerFeatureProvider(Features features) : features_(std::move(features)) {}

  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::FeatureValue> featureValue(std::string_view name) const override;

  // `additionalFeatures` plus `source`'s output `outputName` under `inputName`
  // (replacing an entry of that name); null when the output does not exist.
  static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(const platform::ml::FeatureProvider& source,
                                                                std::string_view outputName, std::string inputName,
                                                                Features additionalFeatures = {});

  // One provider per position holding "waveform" and "mask"; as long as the
  // shorter list.
  static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
      const std::vector<platform::ml::MultiArray>& waveforms, const std::vector<platform::ml::MultiArray>& masks);

 private:
  Features features_;
};

}  // namespace kestrelvox
