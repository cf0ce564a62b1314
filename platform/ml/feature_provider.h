#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/feature_value.h"

namespace platform::ml {

// A named set of feature values: the inputs of a prediction or its outputs.
class FeatureProvider {
 public:
  virtual ~FeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  // The value under `name`, or none.
  virtual std::optional<FeatureValue> featureValue(std::string_view name) const = 0;
};

// A provider over a map of values (sorted by name).
class DictionaryFeatureProvider : public FeatureProvider {
 public:
  using Features = std::map<std::string, FeatureValue, std::less<>>;

  DictionaryFeatureProvider() = default;
  explicit DictionaryFeatureProvider(Features features) : features_(std::move(features)) {}
  DictionaryFeatureProvider(std::initializer_list<Features::value_type> features) : features_(features) {}

  std::set<std::string> featureNames() const override;
  std::optional<FeatureValue> featureValue(std::string_view name) const override;

  // The array under `name`, or a null handle when absent or not an array.
  MultiArray multiArray(std::string_view name) const;

  const Features& features() const { return features_; }
  void set(std::string name, FeatureValue value) { features_.insert_or_assign(std::move(name), std::move(value)); }
  bool contains(std::string_view name) const { return features_.find(name) != features_.end(); }

 private:
  Features features_;
};

// An ordered list of input providers for a batch prediction, or the list of
// its results.
class BatchProvider {
 public:
  BatchProvider() = default;
  explicit BatchProvider(std::vector<std::shared_ptr<const FeatureProvider>> providers)
      : providers_(std::move(providers)) {}

  std::size_t count() const { return providers_.size(); }
  const FeatureProvider& features(std::size_t index) const { return *providers_.at(index); }
  const std::shared_ptr<const FeatureProvider>& provider(std::size_t index) const { return providers_.at(index); }
  void append(std::shared_ptr<const FeatureProvider> provider) { providers_.push_back(std::move(provider)); }

 private:
  std::vector<std::shared_ptr<const FeatureProvider>> providers_;
};

}  // namespace platform::ml
