#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ml/feature_provider.h"
#include "platform/ml/ml_error.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"
#include "platform/ml/model_description.h"
#include "platform/ml/prediction_options.h"
#include "platform/ml/state.h"

// Programmatic models for tests: a test registers a C++ implementation under a
// name and writes a fixture bundle folder on disk that names it. The bundle
// then loads through platform::ml::Model::load like any compiled model.
//
//   auto joint = std::make_shared<ProgrammaticModel>(description, [](auto& in, auto& ctx) { ... });
//   ScopedModelRegistration reg("joint-v3", joint);
//   auto bundle = writeBundle(tmp.path(), "JointDecision.mlmodelc", "joint-v3");
//   auto model = platform::ml::Model::load(bundle);
namespace test_support::ml {

namespace pml = platform::ml;

// Name of the backend that runs programmatic models.
inline constexpr std::string_view kBackendName = "programmatic";
// File inside a fixture bundle (beside "coremldata.bin") holding the
// registered implementation's name.
inline constexpr std::string_view kManifestFileName = "programmatic-model.txt";

struct CallContext {
  const pml::ModelConfiguration& configuration;
  // The configuration's function name, or "" for the default function.
  std::string functionName;
  // Non-null for a stateful prediction; read and write its tensors by name.
  pml::State* state;
  const pml::PredictionOptions& options;
  std::stop_token stop;
  // 1-based number of this prediction among all predictions of the model.
  int callNumber;
};

using Outputs = std::map<std::string, pml::FeatureValue>;
using PredictFunction = std::function<Outputs(const pml::FeatureProvider& inputs, CallContext& context)>;

// The wall time spent in the predict functions it wraps, summed, so a
// benchmark can take a kit's own time out of a pipeline's. Copies share one
// total, so a wrapped function may outlive the kit that made it.
class PredictClock {
 public:
  PredictFunction timed(PredictFunction predict) const;
  std::chrono::nanoseconds total() const { return std::chrono::nanoseconds(nanoseconds_->load()); }
  void reset() const { nanoseconds_->store(0); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> nanoseconds_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

struct RecordedCall {
  int callNumber = 0;
  std::string functionName;
  pml::ComputeUnits computeUnits = pml::ComputeUnits::all;
  bool withState = false;
  // The input values as passed (array handles, so identity can be checked).
  pml::DictionaryFeatureProvider inputs;
  // The input arrays' values at the time of the call, in logical order.
  std::map<std::string, std::vector<double>> values;
};

// One synthetic model. Thread-safe: predictions may run concurrently (the
// predict functions themselves must then be thread-safe).
class ProgrammaticModel {
 public:
  ProgrammaticModel(pml::ModelDescription description, PredictFunction predict);

  // A named function of a multi-function bundle, chosen by
  // ModelConfiguration::functionName. The constructor's function is the
  // default one (no function name).
  void addFunction(std::string name, pml::ModelDescription description, PredictFunction predict);

  // Statistics.
  int callCount() const;
  int loadCount() const;
  // Most predictions that were running at the same moment.
  int maxConcurrentCalls() const;
  std::vector<RecordedCall> calls() const;
  // Whether calls() keeps a copy of every input array's values (default true).
  void setRecordValues(bool record);
  // Whether calls() records predictions at all (default true).
  void setRecordCalls(bool record);
  // Clears counts, recordings and injected faults.
  void reset();

  // Faults.
  // The callNumber-th prediction (1-based) throws MLError(predictionFailed).
  void failOnCall(int callNumber, std::string message = "Injected prediction failure");
  // `hook` runs at each load of the model, before an injected load failure
  // (an empty function removes it); a test can change the bundle's folder
  // between two loads with it.
  void setLoadHook(std::function<void()> hook);
  // Every load fails with this error until cleared with std::nullopt.
  void failLoads(std::optional<pml::ModelLoadError::Kind> kind, std::string message = "Injected load failure");
  // The named output is left out of every result. Model::prediction then
  // fails for an output the description declares or a backing names; a
  // model without the output declares it not.
  void omitOutput(std::string name);
  // The named output comes back as `value` in every result (as a model's
  // garbage would).
  void replaceOutput(std::string name, pml::FeatureValue value);
  // Element `index` (row-major) of the named array output comes back as
  // `value` in every result, the rest as computed: a NaN or an infinity at a
  // chosen place. Applied after the other output faults.
  void overwriteOutputElement(std::string name, std::int64_t index, double value);
  // Array outputs come back with their innermost rows padded to a multiple of
  // 16 elements (16 more when already a multiple); one-dimensional outputs
  // get a stride of 2.
  void setStridedOutputs(bool strided);
  // float32 array outputs come back as float16.
  void setFloat16Outputs(bool float16);
  // Each prediction takes at least this long; a stop requested meanwhile ends
  // it with platform::sys::CancellationError.
  void setCost(std::chrono::microseconds cost);

  // Used by the backend.
  const pml::ModelDescription* description(const std::string& functionName) const;
  void noteLoad(const std::string& functionName);
  pml::DictionaryFeatureProvider predict(const pml::FeatureProvider& inputs, pml::State* state,
                                         const pml::ModelConfiguration& configuration,
                                         const pml::PredictionOptions& options, std::stop_token stop);

 private:
  struct Function {
    pml::ModelDescription description;
    PredictFunction predict;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Function> functions_;  // "" is the default function
  int callCount_ = 0;
  int loadCount_ = 0;
  int running_ = 0;
  int maxRunning_ = 0;
  bool recordValues_ = true;
  bool recordCalls_ = true;
  std::vector<RecordedCall> calls_;
  std::set<int> failingCalls_;
  std::string failMessage_;
  std::function<void()> loadHook_;
  std::optional<pml::ModelLoadError::Kind> loadFailure_;
  std::string loadFailureMessage_;
  std::set<std::string> omitted_;
  std::map<std::string, pml::FeatureValue> replaced_;
  std::map<std::string, std::vector<std::pair<std::int64_t, double>>> overwritten_;
  bool strided_ = false;
  bool float16_ = false;
  std::chrono::microseconds cost_{0};
};

// Registers the programmatic backend (once) and the model under `name`,
// replacing an earlier model of that name.
void registerModel(const std::string& name, std::shared_ptr<ProgrammaticModel> model);
void unregisterModel(const std::string& name);
std::shared_ptr<ProgrammaticModel> registeredModel(const std::string& name);

// Registers for the lifetime of the object.
class ScopedModelRegistration {
 public:
  ScopedModelRegistration(std::string name, std::shared_ptr<ProgrammaticModel> model);
  ~ScopedModelRegistration();
  ScopedModelRegistration(const ScopedModelRegistration&) = delete;
  ScopedModelRegistration& operator=(const ScopedModelRegistration&) = delete;

 private:
  std::string name_;
};

// Writes `<directory>/<bundleName>` with "coremldata.bin" and the manifest
// naming `modelName`; returns the bundle path. Creates missing folders.
std::filesystem::path writeBundle(const std::filesystem::path& directory, const std::string& bundleName,
                                  const std::string& modelName);
// Writes a model package `<directory>/<packageName>` ("Manifest.json" plus the
// manifest) that Model::compileModel turns into a bundle naming `modelName`.
std::filesystem::path writePackage(const std::filesystem::path& directory, const std::string& packageName,
                                   const std::string& modelName);

// An owning dense array holding `values` in row-major order (converted to the
// element type); throws when the counts differ.
pml::MultiArray makeArray(const pml::Shape& shape, pml::DataType type, const std::vector<double>& values);
pml::MultiArray makeFloatArray(const pml::Shape& shape, const std::vector<float>& values);

}  // namespace test_support::ml
