#include "platform/ml/model.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "platform/ml/backend_registry.h"
#include "platform/sys/cancellation.h"

namespace platform::ml {

namespace fs = std::filesystem;

struct Model::Impl {
  std::shared_ptr<const LoadedModel> loaded;
  ModelConfiguration configuration;
  fs::path bundle;
  std::string backendName;
};

namespace {

std::string bundleName(const fs::path& path) {
  fs::path p = path;
  if (!p.has_filename()) p = p.parent_path();
  return p.filename().string();
}

void checkBundleFolder(const fs::path& path, const char* what, const char* requiredFile) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    throw ModelLoadError(ModelLoadError::Kind::missingBundle, std::string(what) + " not found at " + path.string());
  }
  if (!fs::is_directory(status)) {
    throw ModelLoadError(ModelLoadError::Kind::corruptBundle,
                         std::string(what) + " at " + path.string() + " is not a folder");
  }
  if (!fs::is_regular_file(path / requiredFile, ec)) {
    throw ModelLoadError(ModelLoadError::Kind::corruptBundle, std::string(what) + " " + bundleName(path) +
                                                                  " is missing " + requiredFile + " (" +
                                                                  path.string() + ")");
  }
}

std::string describeValue(const FeatureValue& value) {
  if (value.type() == FeatureType::multiArray) {
    const MultiArray a = value.multiArrayValue();
    return "a " + std::string(toString(a.dataType())) + " array of shape " + formatShape(a.shape());
  }
  return "a value of type " + std::string(toString(value.type()));
}

void validateInputs(const ModelDescription& description, const FeatureProvider& inputs, const std::string& model) {
  for (const auto& d : description.inputs) {
    const auto value = inputs.featureValue(d.name);
    if (!value || value->type() == FeatureType::invalid) {
      if (d.isOptional) continue;
      throw MLError(MLError::Code::missingFeature,
                    "Required input feature '" + d.name + "' was not passed to model " + model);
    }
    const FeatureType type = value->type();
    const bool numeric = (type == FeatureType::int64 || type == FeatureType::double_) &&
                         (d.type == FeatureType::int64 || d.type == FeatureType::double_);
    if (type != d.type && !numeric) {
      throw MLError(MLError::Code::featureType, "Input feature '" + d.name + "' of model " + model + " expects " +
                                                    std::string(toString(d.type)) + " but got " + describeValue(*value));
    }
    if (type == FeatureType::multiArray && d.multiArrayConstraint &&
        !d.multiArrayConstraint->allows(value->multiArrayValue().shape())) {
      throw MLError(MLError::Code::featureType, "Input feature '" + d.name + "' of model " + model +
                                                    " does not accept " + describeValue(*value) + " (declared shape " +
                                                    formatShape(d.multiArrayConstraint->shape) + ")");
    }
  }
}

void validateState(const ModelDescription& description, const State& state, const std::string& model) {
  for (const auto& d : description.states) {
    if (!state.contains(d.name)) {
      throw MLError(MLError::Code::missingFeature, "State passed to model " + model + " has no tensor '" + d.name + "'");
    }
    if (d.multiArrayConstraint) {
      const MultiArray t = state.tensor(d.name);
      if (t.shape() != d.multiArrayConstraint->shape) {
        throw MLError(MLError::Code::featureType, "State tensor '" + d.name + "' has shape " + formatShape(t.shape()) +
                                                      " but model " + model + " declares " +
                                                      formatShape(d.multiArrayConstraint->shape));
      }
    }
  }
}

}  // namespace

Model Model::load(const fs::path& bundle, const ModelConfiguration& configuration, std::stop_token stop) {
  platform::sys::checkCancellation(stop);
  checkBundleFolder(bundle, "Compiled model bundle", "coremldata.bin");
  for (const auto& backend : registeredBackends()) {
    bool executes = false;
    try {
      executes = backend->canExecute(bundle);
    } catch (const fs::filesystem_error& e) {
      throw ModelLoadError(ModelLoadError::Kind::corruptBundle,
                           "Compiled model bundle " + bundleName(bundle) + " could not be read: " + e.what());
    }
    if (!executes) continue;
    std::shared_ptr<const LoadedModel> loaded;
    try {
      loaded = backend->load(bundle, configuration, stop);
    } catch (const fs::filesystem_error& e) {
      throw ModelLoadError(ModelLoadError::Kind::corruptBundle,
                           "Compiled model bundle " + bundleName(bundle) + " could not be read: " + e.what());
    }
    platform::sys::checkCancellation(stop);
    if (!loaded) {
      throw ModelLoadError(ModelLoadError::Kind::unsupported,
                           "Backend '" + backend->name() + "' could not load " + bundleName(bundle));
    }
    auto impl = std::make_shared<Impl>();
    impl->loaded = std::move(loaded);
    impl->configuration = configuration;
    impl->bundle = bundle;
    impl->backendName = backend->name();
    return Model(std::move(impl));
  }
  throw ModelLoadError(ModelLoadError::Kind::unsupported,
                       "No execution backend on this platform can run the compiled model " + bundleName(bundle) +
                           " (" + bundle.string() + ")");
}

fs::path Model::compileModel(const fs::path& package, std::stop_token stop) {
  platform::sys::checkCancellation(stop);
  checkBundleFolder(package, "Model package", "Manifest.json");
  for (const auto& backend : registeredBackends()) {
    if (!backend->canCompile(package)) continue;
    std::string pattern = (fs::temp_directory_path() / "kestrelvox-compiled-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw MLError(MLError::Code::io, "Could not create a folder for the compiled model of " + bundleName(package));
    }
    fs::path stem = fs::path(bundleName(package)).stem();
    const fs::path destination = fs::path(pattern) / (stem.string() + ".mlmodelc");
    try {
      backend->compile(package, destination);
    } catch (...) {
      std::error_code ec;
      fs::remove_all(pattern, ec);
      throw;
    }
    platform::sys::checkCancellation(stop);
    return destination;
  }
  throw ModelLoadError(ModelLoadError::Kind::unsupported,
                       "No execution backend on this platform can compile the model package " + bundleName(package) +
                           " (" + package.string() + ")");
}

Model Model::compileAndLoad(const fs::path& package, const ModelConfiguration& configuration, std::stop_token stop) {
  const fs::path bundle = compileModel(package, stop);
  // compileModel made the bundle's parent folder for it alone.
  struct RemoveCompiled {
    fs::path folder;
    ~RemoveCompiled() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{bundle.parent_path()};
  return load(bundle, configuration, stop);
}

const ModelDescription& Model::description() const { return impl_->loaded->description(); }
const ModelConfiguration& Model::configuration() const { return impl_->configuration; }
const fs::path& Model::bundlePath() const { return impl_->bundle; }
const std::string& Model::backendName() const { return impl_->backendName; }

State Model::makeState() const { return State::make(description().states); }

DictionaryFeatureProvider Model::prediction(const FeatureProvider& inputs, const PredictionOptions& options,
                                            std::stop_token stop) const {
  return run(inputs, nullptr, options, stop);
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& inputs, State& state,
                                            const PredictionOptions& options, std::stop_token stop) const {
  return run(inputs, &state, options, stop);
}

std::vector<DictionaryFeatureProvider> Model::predictions(const BatchProvider& inputs, const PredictionOptions&,
                                                          std::stop_token stop) const {
  std::vector<DictionaryFeatureProvider> results;
  results.reserve(inputs.count());
  const PredictionOptions plain;
  for (std::size_t i = 0; i < inputs.count(); ++i) results.push_back(run(inputs.features(i), nullptr, plain, stop));
  return results;
}

DictionaryFeatureProvider Model::run(const FeatureProvider& inputs, State* state, const PredictionOptions& options,
                                     std::stop_token stop) const {
  platform::sys::checkCancellation(stop);
  const std::string name = bundleName(impl_->bundle);
  const ModelDescription& description = impl_->loaded->description();
  validateInputs(description, inputs, name);
  if (state != nullptr) {
    validateState(description, *state, name);
  } else if (!description.states.empty()) {
    throw MLError(MLError::Code::missingFeature, "Model " + name + " is stateful and needs a state to predict");
  }

  DictionaryFeatureProvider outputs = impl_->loaded->predict(inputs, state, options, stop);
  platform::sys::checkCancellation(stop);

  // A caller reads a declared output, or the backing it handed over, without
  // asking whether the prediction wrote it: one left out fails here, rather
  // than leaving the caller an empty value or whatever its backing held.
  const auto missing = [&](const std::string& outputName) {
    const auto produced = outputs.featureValue(outputName);
    return !produced || produced->type() == FeatureType::invalid;
  };
  const auto notProduced = [&](const std::string& outputName) {
    return MLError(MLError::Code::predictionFailed,
                   "Model " + name + ": the prediction did not produce output '" + outputName + "'");
  };
  for (const auto& d : description.outputs) {
    if (!d.isOptional && missing(d.name)) throw notProduced(d.name);
  }

  // Backed outputs are copied only after the whole prediction, so a backing
  // that is also one of the inputs is never overwritten while being read.
  for (const auto& [outputName, backing] : options.outputBackings()) {
    if (!backing) continue;
    if (missing(outputName)) throw notProduced(outputName);
    const auto produced = outputs.featureValue(outputName);
    const MultiArray array = produced->multiArrayValue();
    if (!array) {
      throw MLError(MLError::Code::featureType,
                    "Output '" + outputName + "' of model " + name + " is not an array but has a backing");
    }
    if (array == backing) continue;
    if (array.count() != backing.count()) {
      throw MLError(MLError::Code::featureType, "Output backing for '" + outputName + "' of model " + name +
                                                    " has shape " + formatShape(backing.shape()) +
                                                    " but the output has shape " + formatShape(array.shape()));
    }
    if (backing.dataType() == DataType::int32 && array.dataType() != DataType::int32) {
      // A value that is no 32-bit integer (NaN, 3e9) would otherwise land in
      // the backing as some integer (0, the largest int) without a word.
      for (std::int64_t i = 0; i < array.count(); ++i) {
        if (array.int32Value(i)) continue;
        char text[32];
        const auto written = std::to_chars(text, text + sizeof text, array.value(i));
        throw MLError(MLError::Code::featureType, "Output '" + outputName + "' of model " + name + " holds " +
                                                      std::string(text, written.ptr) +
                                                      ", which its int32 backing cannot hold");
      }
    }
    backing.copyValuesFrom(array);
    outputs.set(outputName, backing);
  }
  return outputs;
}

}  // namespace platform::ml
