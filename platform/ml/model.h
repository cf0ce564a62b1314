#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/ml/feature_provider.h"
#include "platform/ml/ml_error.h"
#include "platform/ml/model_configuration.h"
#include "platform/ml/model_description.h"
#include "platform/ml/prediction_options.h"
#include "platform/ml/state.h"

namespace platform::ml {

class LoadedModel;

// A loaded compiled model bundle (a folder ending in ".mlmodelc"). A Model is
// a handle: copies share the loaded model. Predictions are thread-safe; one
// Model may serve several threads at once.
class Model {
 public:
  // Loads the bundle at `bundle`. Throws ModelLoadError: missingBundle when
  // there is no folder, corruptBundle when "coremldata.bin" is not inside or a
  // backend finds the bundle damaged, unsupported when no registered backend
  // executes it. A stop requested on `stop` throws platform::sys::CancellationError.
  static Model load(const std::filesystem::path& bundle, const ModelConfiguration& configuration = {},
                    std::stop_token stop = {});

  // Compiles a model package (a folder ending in ".mlpackage") into a compiled
  // bundle in a new temporary folder and returns the bundle's path. Throws
  // ModelLoadError like load().
  static std::filesystem::path compileModel(const std::filesystem::path& package, std::stop_token stop = {});
  // Compiles `package` into a temporary folder, loads the bundle and removes
  // the folder again: a loaded model reads nothing more from its bundle, so
  // loading a package leaves no copy behind. Throws like compileModel() and
  // load().
  static Model compileAndLoad(const std::filesystem::path& package, const ModelConfiguration& configuration = {},
                              std::stop_token stop = {});

  const ModelDescription& description() const;
  const ModelConfiguration& configuration() const;
  const std::filesystem::path& bundlePath() const;
  // The name of the backend that executes the bundle.
  const std::string& backendName() const;

  // Runs one prediction. Inputs are checked against the description (required
  // inputs present, feature types, shapes within their constraints); a
  // failure throws MLError. Outputs with a backing in `options` are written
  // into it and returned as that same array. A stop requested before or
  // during the prediction throws platform::sys::CancellationError.
  DictionaryFeatureProvider prediction(const FeatureProvider& inputs, const PredictionOptions& options = {},
                                       std::stop_token stop = {}) const;
  // A prediction that reads and updates `state`, which must hold every state
  // the description declares.
  DictionaryFeatureProvider prediction(const FeatureProvider& inputs, State& state,
                                       const PredictionOptions& options = {}, std::stop_token stop = {}) const;
  // One prediction per provider, in order. Output backings are not used for
  // batches.
  std::vector<DictionaryFeatureProvider> predictions(const BatchProvider& inputs,
                                                     const PredictionOptions& options = {},
                                                     std::stop_token stop = {}) const;

  // A fresh zero-filled state for the declared states (empty when none).
  State makeState() const;

  friend bool operator==(const Model& a, const Model& b) noexcept { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  explicit Model(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  DictionaryFeatureProvider run(const FeatureProvider& inputs, State* state, const PredictionOptions& options,
                                std::stop_token stop) const;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace platform::ml
