#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/feature_provider.h"
#include "platform/ml/model_configuration.h"
#include "platform/ml/model_description.h"
#include "platform/ml/prediction_options.h"
#include "platform/ml/state.h"

// Execution backends. A backend recognises the compiled bundles it can run
// (by their files) and turns one bundle plus a configuration into a
// LoadedModel. Model::load asks the registered backends in registration order.
namespace platform::ml {

class LoadedModel {
 public:
  virtual ~LoadedModel() = default;

  virtual const ModelDescription& description() const = 0;

  // Computes the outputs for `inputs`. Called from several threads at once.
  // `state` is non-null for a stateful prediction. The backend may write an
  // output straight into its backing in `options` and return that array; any
  // other returned array is copied into its backing by the caller. A backend
  // that watches `stop` throws platform::sys::CancellationError.
  virtual DictionaryFeatureProvider predict(const FeatureProvider& inputs, State* state,
                                            const PredictionOptions& options, std::stop_token stop) const = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::string name() const = 0;
  // True when this backend executes the (already validated) compiled bundle.
  virtual bool canExecute(const std::filesystem::path& bundle) const = 0;
  // Throws ModelLoadError (corrupt or unsupported parts) or MLError.
  virtual std::shared_ptr<const LoadedModel> load(const std::filesystem::path& bundle,
                                                  const ModelConfiguration& configuration,
                                                  std::stop_token stop) const = 0;

  // Compilation of a model package into a compiled bundle folder.
  virtual bool canCompile(const std::filesystem::path& /*package*/) const { return false; }
  // Writes the compiled bundle at `destination` (a folder that does not exist yet).
  virtual void compile(const std::filesystem::path& package, const std::filesystem::path& destination) const;
};

}  // namespace platform::ml
