#include "test_support/ml/programmatic_model.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ml/backend_registry.h"
#include "platform/sys/cancellation.h"

namespace test_support::ml {

namespace fs = std::filesystem;

namespace {

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::shared_ptr<ProgrammaticModel>>& models() {
  static std::map<std::string, std::shared_ptr<ProgrammaticModel>> m;
  return m;
}

std::optional<std::string> readManifest(const fs::path& bundle) {
  std::ifstream in(bundle / std::string(kManifestFileName));
  if (!in) return std::nullopt;
  std::string name;
  std::getline(in, name);
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
  return name;
}

class ProgrammaticLoadedModel : public pml::LoadedModel {
 public:
  ProgrammaticLoadedModel(std::shared_ptr<ProgrammaticModel> model, pml::ModelDescription description,
                          pml::ModelConfiguration configuration)
      : model_(std::move(model)), description_(std::move(description)), configuration_(std::move(configuration)) {}

  const pml::ModelDescription& description() const override { return description_; }

  pml::DictionaryFeatureProvider predict(const pml::FeatureProvider& inputs, pml::State* state,
                                         const pml::PredictionOptions& options, std::stop_token stop) const override {
    return model_->predict(inputs, state, configuration_, options, stop);
  }

 private:
  std::shared_ptr<ProgrammaticModel> model_;
  pml::ModelDescription description_;
  pml::ModelConfiguration configuration_;
};

class ProgrammaticBackend : public pml::Backend {
 public:
  std::string name() const override { return std::string(kBackendName); }

  bool canExecute(const fs::path& bundle) const override {
    const auto name = readManifest(bundle);
    return name && registeredModel(*name) != nullptr;
  }

  std::shared_ptr<const pml::LoadedModel> load(const fs::path& bundle, const pml::ModelConfiguration& configuration,
                                               std::stop_token stop) const override {
    platform::sys::checkCancellation(stop);
    const auto name = readManifest(bundle);
    auto model = name ? registeredModel(*name) : nullptr;
    if (!model) {
      throw pml::ModelLoadError(pml::ModelLoadError::Kind::unsupported,
                                "No programmatic model registered for " + bundle.filename().string());
    }
    const std::string function = configuration.functionName.value_or("");
    model->noteLoad(function);
    const pml::ModelDescription* description = model->description(function);
    if (description == nullptr) {
      throw pml::ModelLoadError(pml::ModelLoadError::Kind::unsupported,
                                "Model " + bundle.filename().string() + " has no function named '" + function + "'");
    }
    return std::make_shared<ProgrammaticLoadedModel>(model, *description, configuration);
  }

  bool canCompile(const fs::path& package) const override { return readManifest(package).has_value(); }

  void compile(const fs::path& package, const fs::path& destination) const override {
    const auto name = readManifest(package);
    writeBundle(destination.parent_path(), destination.filename().string(), name.value_or(""));
  }
};

void ensureBackend() {
  static const bool registered = [] {
    pml::registerBackend(std::make_shared<ProgrammaticBackend>());
    return true;
  }();
  (void)registered;
}

// A copy of `array` whose rows are padded so its strides are not dense.
pml::MultiArray stridedCopy(const pml::MultiArray& array) {
  const pml::Shape& shape = array.shape();
  if (shape.empty()) return array;
  pml::Strides strides(shape.size(), 1);
  if (shape.size() == 1) {
    strides[0] = 2;
  } else {
    std::int64_t row = (shape.back() + 15) / 16 * 16;
    if (row == shape.back()) row += 16;
    std::int64_t step = row;
    strides.back() = 1;
    for (std::size_t i = shape.size() - 1; i-- > 0;) {
      strides[i] = step;
      step *= std::max<std::int64_t>(shape[i], 1);
    }
  }
  pml::MultiArray out = pml::MultiArray::make(shape, array.dataType(), strides);
  out.copyValuesFrom(array);
  return out;
}

}  // namespace

ProgrammaticModel::ProgrammaticModel(pml::ModelDescription description, PredictFunction predict) {
  functions_.emplace("", Function{std::move(description), std::move(predict)});
}

void ProgrammaticModel::addFunction(std::string name, pml::ModelDescription description, PredictFunction predict) {
  std::lock_guard lock(mutex_);
  functions_.insert_or_assign(std::move(name), Function{std::move(description), std::move(predict)});
}

int ProgrammaticModel::callCount() const {
  std::lock_guard lock(mutex_);
  return callCount_;
}

int ProgrammaticModel::loadCount() const {
  std::lock_guard lock(mutex_);
  return loadCount_;
}

int ProgrammaticModel::maxConcurrentCalls() const {
  std::lock_guard lock(mutex_);
  return maxRunning_;
}

std::vector<RecordedCall> ProgrammaticModel::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void ProgrammaticModel::setRecordValues(bool record) {
  std::lock_guard lock(mutex_);
  recordValues_ = record;
}

void ProgrammaticModel::setRecordCalls(bool record) {
  std::lock_guard lock(mutex_);
  recordCalls_ = record;
}

void ProgrammaticModel::reset() {
  std::lock_guard lock(mutex_);
  callCount_ = 0;
  loadCount_ = 0;
  maxRunning_ = 0;
  calls_.clear();
  failingCalls_.clear();
  loadHook_ = {};
  loadFailure_.reset();
  omitted_.clear();
  replaced_.clear();
  overwritten_.clear();
  strided_ = false;
  float16_ = false;
  cost_ = std::chrono::microseconds(0);
}

void ProgrammaticModel::failOnCall(int callNumber, std::string message) {
  std::lock_guard lock(mutex_);
  failingCalls_.insert(callNumber);
  failMessage_ = std::move(message);
}

void ProgrammaticModel::failLoads(std::optional<pml::ModelLoadError::Kind> kind, std::string message) {
  std::lock_guard lock(mutex_);
  loadFailure_ = kind;
  loadFailureMessage_ = std::move(message);
}

void ProgrammaticModel::omitOutput(std::string name) {
  std::lock_guard lock(mutex_);
  omitted_.insert(std::move(name));
}

void ProgrammaticModel::replaceOutput(std::string name, pml::FeatureValue value) {
  std::lock_guard lock(mutex_);
  replaced_.insert_or_assign(std::move(name), std::move(value));
}

void ProgrammaticModel::overwriteOutputElement(std::string name, std::int64_t index, double value) {
  std::lock_guard lock(mutex_);
  overwritten_[std::move(name)].emplace_back(index, value);
}

void ProgrammaticModel::setStridedOutputs(bool strided) {
  std::lock_guard lock(mutex_);
  strided_ = strided;
}

void ProgrammaticModel::setFloat16Outputs(bool float16) {
  std::lock_guard lock(mutex_);
  float16_ = float16;
}

void ProgrammaticModel::setCost(std::chrono::microseconds cost) {
  std::lock_guard lock(mutex_);
  cost_ = cost;
}

const pml::ModelDescription* ProgrammaticModel::description(const std::string& functionName) const {
  std::lock_guard lock(mutex_);
  auto it = functions_.find(functionName);
  return it == functions_.end() ? nullptr : &it->second.description;
}

void ProgrammaticModel::setLoadHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  loadHook_ = std::move(hook);
}

void ProgrammaticModel::noteLoad(const std::string&) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    ++loadCount_;
    hook = loadHook_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  if (loadFailure_) throw pml::ModelLoadError(*loadFailure_, loadFailureMessage_);
}

pml::DictionaryFeatureProvider ProgrammaticModel::predict(const pml::FeatureProvider& inputs, pml::State* state,
                                                          const pml::ModelConfiguration& configuration,
                                                          const pml::PredictionOptions& options,
                                                          std::stop_token stop) {
  const std::string function = configuration.functionName.value_or("");
  PredictFunction body;
  int callNumber = 0;
  bool fail = false;
  std::string failMessage;
  std::set<std::string> omitted;
  std::map<std::string, pml::FeatureValue> replaced;
  std::map<std::string, std::vector<std::pair<std::int64_t, double>>> overwritten;
  bool strided = false;
  bool float16 = false;
  std::chrono::microseconds cost{0};
  {
    std::lock_guard lock(mutex_);
    callNumber = ++callCount_;
    auto it = functions_.find(function);
    if (it == functions_.end()) {
      throw pml::MLError(pml::MLError::Code::predictionFailed, "No function named '" + function + "'");
    }
    body = it->second.predict;
    RecordedCall call;
    call.callNumber = callNumber;
    call.functionName = function;
    call.computeUnits = configuration.computeUnits;
    call.withState = state != nullptr;
    for (const auto& name : inputs.featureNames()) {
      auto value = inputs.featureValue(name);
      if (!value) continue;
      call.inputs.set(name, *value);
      if (recordValues_) {
        if (auto a = value->multiArrayValue()) call.values[name] = a.toDoubleVector();
      }
    }
    if (recordCalls_) calls_.push_back(std::move(call));
    fail = failingCalls_.count(callNumber) > 0;
    failMessage = failMessage_;
    omitted = omitted_;
    replaced = replaced_;
    overwritten = overwritten_;
    strided = strided_;
    float16 = float16_;
    cost = cost_;
    maxRunning_ = std::max(maxRunning_, ++running_);
  }
  struct Running {
    ProgrammaticModel* self;
    ~Running() {
      std::lock_guard lock(self->mutex_);
      --self->running_;
    }
  } running{this};

  if (cost.count() > 0) {
    const auto end = std::chrono::steady_clock::now() + cost;
    while (std::chrono::steady_clock::now() < end) {
      platform::sys::checkCancellation(stop);
      std::this_thread::sleep_for(std::min<std::chrono::microseconds>(
          cost, std::chrono::microseconds(500)));
    }
  }
  platform::sys::checkCancellation(stop);
  if (fail) throw pml::MLError(pml::MLError::Code::predictionFailed, failMessage);

  CallContext context{configuration, function, state, options, stop, callNumber};
  Outputs produced = body ? body(inputs, context) : Outputs{};
  pml::DictionaryFeatureProvider result;
  for (auto& [name, value] : produced) {
    if (omitted.count(name) > 0) continue;
    if (const auto it = replaced.find(name); it != replaced.end()) {
      result.set(name, it->second);
      continue;
    }
    if (auto array = value.multiArrayValue()) {
      if (float16 && array.dataType() == pml::DataType::float32) array = array.converted(pml::DataType::float16);
      if (strided) array = stridedCopy(array);
      result.set(name, array);
    } else {
      result.set(name, value);
    }
  }
  for (const auto& [name, elements] : overwritten) {
    const auto value = result.featureValue(name);
    pml::MultiArray array = value ? value->multiArrayValue() : pml::MultiArray();
    if (!array) continue;
    // A copy in the same layout: the predict function or a replacement may
    // hand out the same array every time.
    pml::MultiArray copy = pml::MultiArray::make(array.shape(), array.dataType(), array.strides());
    copy.copyValuesFrom(array);
    array = copy;
    for (const auto& [index, element] : elements) array.setValue(index, element);
    result.set(name, array);
  }
  return result;
}

void registerModel(const std::string& name, std::shared_ptr<ProgrammaticModel> model) {
  ensureBackend();
  std::lock_guard lock(registryMutex());
  models().insert_or_assign(name, std::move(model));
}

void unregisterModel(const std::string& name) {
  std::lock_guard lock(registryMutex());
  models().erase(name);
}

std::shared_ptr<ProgrammaticModel> registeredModel(const std::string& name) {
  std::lock_guard lock(registryMutex());
  auto it = models().find(name);
  return it == models().end() ? nullptr : it->second;
}

ScopedModelRegistration::ScopedModelRegistration(std::string name, std::shared_ptr<ProgrammaticModel> model)
    : name_(std::move(name)) {
  registerModel(name_, std::move(model));
}

ScopedModelRegistration::~ScopedModelRegistration() { unregisterModel(name_); }

fs::path writeBundle(const fs::path& directory, const std::string& bundleName, const std::string& modelName) {
  const fs::path bundle = directory / bundleName;
  fs::create_directories(bundle);
  std::ofstream(bundle / "coremldata.bin", std::ios::binary) << "programmatic fixture\n";
  std::ofstream(bundle / std::string(kManifestFileName)) << modelName << "\n";
  return bundle;
}

fs::path writePackage(const fs::path& directory, const std::string& packageName, const std::string& modelName) {
  const fs::path package = directory / packageName;
  fs::create_directories(package);
  std::ofstream(package / "Manifest.json") << "{\"fileFormatVersion\": \"1.0.0\"}\n";
  std::ofstream(package / std::string(kManifestFileName)) << modelName << "\n";
  return package;
}

pml::MultiArray makeArray(const pml::Shape& shape, pml::DataType type, const std::vector<double>& values) {
  pml::MultiArray a = pml::MultiArray::make(shape, type);
  if (static_cast<std::int64_t>(values.size()) != a.count()) {
    throw std::invalid_argument("makeArray: " + std::to_string(values.size()) + " values for shape " +
                                pml::formatShape(shape));
  }
  for (std::size_t i = 0; i < values.size(); ++i) a.setValue(static_cast<std::int64_t>(i), values[i]);
  return a;
}

pml::MultiArray makeFloatArray(const pml::Shape& shape, const std::vector<float>& values) {
  return makeArray(shape, pml::DataType::float32, std::vector<double>(values.begin(), values.end()));
}

PredictFunction PredictClock::timed(PredictFunction predict) const {
  return [total = nanoseconds_, predict = std::move(predict)](const pml::FeatureProvider& inputs,
                                                              CallContext& context) {
    const auto start = std::chrono::steady_clock::now();
    Outputs outputs = predict(inputs, context);
    *total += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return outputs;
  };
}

}  // namespace test_support::ml
