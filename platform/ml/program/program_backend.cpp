#include "platform/ml/program/program_backend.h"

#include <cstring>

#include "platform/ml/backend_registry.h"
#include "platform/ml/ml_error.h"
#include "platform/ml/program/bundle.h"
#include "platform/ml/program/interpreter.h"
#include "platform/ml/program/kernel_support.h"
#include "platform/ml/program/operation_table.h"
#include "platform/ml/program/program_error.h"

namespace platform::ml {

namespace program {

namespace {

using detail::floatLoader;
using detail::intLoader;

// The layer's array type for a run-time element type: its own where the
// layer has one, else int32 for integers and bool.
DataType arrayTypeFor(ElementType type) {
  if (const auto t = toDataType(type)) return *t;
  return DataType::int32;
}

struct MemoryRange {
  const std::byte* begin = nullptr;
  const std::byte* end = nullptr;
  bool overlaps(const MemoryRange& o) const { return begin < o.end && o.begin < end; }
};

MemoryRange rangeOf(const MultiArray& a) {
  const auto* begin = static_cast<const std::byte*>(a.data());
  return {begin, begin + static_cast<std::size_t>(a.capacity()) * elementSize(a.dataType())};
}

// A model input as a run-time value: the caller's array itself when it is
// dense and of the program's element type, else a converted copy.
TensorValue inputValue(const FeatureValue& feature, const ExecutableFunction::Port& port) {
  const std::size_t rank = port.declared->shape.size();
  switch (feature.type()) {
    case FeatureType::multiArray: {
      const MultiArray array = feature.multiArrayValue();
      if (array.shape().size() > Dims::kMaxRank) {
        throw MLError(MLError::Code::featureType, "input '" + port.name + "' has too many dimensions");
      }
      Dims shape(array.shape());
      // A fixed declaration of the same element count (a scalar given as
      // [1], say) takes the declared shape.
      if (port.declared->hasFixedShape() && shape.size() != rank &&
          elementCount(port.declared->dimensions()) == std::optional<std::int64_t>(array.count())) {
        shape = Dims(port.declared->dimensions());
      }
      const auto layerType = toDataType(port.type);
      if (layerType) {
        const MultiArray dense = array.dataType() == *layerType && array.isContiguous() ? array : array.converted(*layerType);
        TensorValue v;
        v.type = port.type;
        v.shape = shape;
        v.count = dense.count();
        v.data = static_cast<std::byte*>(dense.data());
        v.owner = std::make_shared<MultiArray>(dense);
        return v;
      }
      TensorValue v = TensorValue::allocate(port.type, shape);
      const std::vector<double> values = array.toDoubleVector();
      std::vector<std::int64_t> ints(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) ints[i] = detail::saturate<std::int64_t>(values[i]);
      if (!ints.empty()) detail::intStorer(port.type)(ints.data(), v.data, 0, ints.size());
      return v;
    }
    case FeatureType::int64:
    case FeatureType::double_: {
      Dims shape;
      for (std::size_t d = 0; d < rank; ++d) shape.push(1);
      TensorValue v = TensorValue::allocate(port.type, shape);
      const double number = feature.type() == FeatureType::int64 ? static_cast<double>(*feature.int64Value())
                                                                  : *feature.doubleValue();
      if (detail::isFloatType(port.type)) {
        const float f = static_cast<float>(number);
        detail::floatStorer(port.type)(&f, v.data, 0, 1);
      } else if (detail::isNumeric(port.type)) {
        const std::int64_t i = feature.type() == FeatureType::int64 ? *feature.int64Value()
                                                                    : detail::saturate<std::int64_t>(number);
        detail::intStorer(port.type)(&i, v.data, 0, 1);
      } else {
        break;
      }
      return v;
    }
    case FeatureType::string: {
      if (port.type != ElementType::string) break;
      Dims shape;
      for (std::size_t d = 0; d < rank; ++d) shape.push(1);
      return TensorValue::allocateStrings(shape, {*feature.stringValue()});
    }
    default: break;
  }
  throw MLError(MLError::Code::featureType, "input '" + port.name + "' of type " +
                                                std::string(toString(feature.type())) + " does not fit " +
                                                toString(*port.declared));
}

MultiArray arrayOf(TensorValue value, DataType type, bool exclusive) {
  const Shape shape = value.shape.vector();
  if (exclusive && fromDataType(type) == value.type) {
    void* data = value.data;
    auto owner = std::move(value.owner);
    return MultiArray::wrap(data, shape, type, MultiArray::denseStrides(shape), [owner](void*) {});
  }
  MultiArray out = MultiArray::make(shape, type);
  if (value.count == 0) return out;
  if (fromDataType(type) == value.type) {
    std::memcpy(out.data(), value.data, value.byteSize());
  } else if (type == DataType::int32) {
    std::vector<std::int64_t> ints(static_cast<std::size_t>(value.count));
    intLoader(value.type)(value.data, 0, 1, ints.size(), ints.data());
    auto* dst = out.dataAs<std::int32_t>();
    for (std::size_t i = 0; i < ints.size(); ++i) dst[i] = detail::saturate<std::int32_t>(static_cast<double>(ints[i]));
  } else {
    const std::vector<float> floats = detail::loadAll(value);
    if (type == DataType::float64) {
      auto* dst = out.dataAs<double>();
      for (std::size_t i = 0; i < floats.size(); ++i) dst[i] = floats[i];
    } else {
      detail::floatStorer(fromDataType(type))(floats.data(), static_cast<std::byte*>(out.data()), 0, floats.size());
    }
  }
  return out;
}

class ProgramModel final : public LoadedModel {
 public:
  ProgramModel(ModelDescription description, std::shared_ptr<const ExecutableFunction> function,
               const ModelConfiguration& configuration, std::string name)
      : description_(std::move(description)),
        function_(std::move(function)),
        computeUnits_(configuration.computeUnits),
        name_(std::move(name)) {
    for (const auto& port : function_->outputs()) {
      Output out;
      out.name = port.name;
      out.arrayType = arrayTypeFor(port.type);
      if (const FeatureDescription* d = description_.output(port.name)) {
        out.featureType = d->type;
        if (d->multiArrayConstraint) out.arrayType = d->multiArrayConstraint->dataType;
      }
      outputs_.push_back(std::move(out));
    }
    for (const auto& port : function_->inputs()) {
      const FeatureDescription* d = description_.input(port.name);
      Input in;
      in.optional = d != nullptr && d->isOptional;
      if (d != nullptr && d->multiArrayConstraint) in.defaultShape = d->multiArrayConstraint->shape;
      inputs_.push_back(std::move(in));
    }
  }

  const ModelDescription& description() const override { return description_; }
  ComputeUnits computeUnits() const { return computeUnits_; }

  DictionaryFeatureProvider predict(const FeatureProvider& provider, State* state, const PredictionOptions& options,
                                    std::stop_token stop) const override {
    const auto& ports = function_->inputs();
    std::vector<TensorValue> inputs;
    inputs.reserve(ports.size());
    std::vector<MemoryRange> inputMemory;
    try {
      for (std::size_t i = 0; i < ports.size(); ++i) {
        if (ports[i].isState) {
          inputs.push_back(stateValue(state, ports[i]));
          continue;
        }
        const auto feature = provider.featureValue(ports[i].name);
        if (!feature || feature->type() == FeatureType::invalid) {
          inputs.push_back(absentInput(i));
          continue;
        }
        if (const MultiArray a = feature->multiArrayValue()) inputMemory.push_back(rangeOf(a));
        inputs.push_back(inputValue(*feature, ports[i]));
      }
    } catch (const kernels::KernelError& e) {
      throw MLError(MLError::Code::featureType, "Model " + name_ + ": " + e.what());
    }

    // Outputs with a dense backing of their element type are computed in place.
    const bool backed = !options.outputBackings().empty();
    std::vector<std::optional<OutputDestination>> destinations(backed ? outputs_.size() : 0);
    std::vector<MultiArray> backings(outputs_.size());
    for (std::size_t k = 0; backed && k < outputs_.size(); ++k) {
      const auto it = options.outputBackings().find(outputs_[k].name);
      if (it == options.outputBackings().end() || !it->second || !it->second.isContiguous()) continue;
      const MultiArray& backing = it->second;
      const MemoryRange range = rangeOf(backing);
      bool aliasesInput = false;
      for (const auto& m : inputMemory) aliasesInput = aliasesInput || m.overlaps(range);
      if (aliasesInput) continue;
      backings[k] = backing;
      destinations[k] = OutputDestination{fromDataType(backing.dataType()), backing.count(),
                                          static_cast<std::byte*>(backing.data())};
    }

    std::vector<TensorValue> values;
    try {
      values = function_->run(std::move(inputs), destinations, stop);
    } catch (const MLError& e) {
      throw MLError(e.code(), "Model " + name_ + ": " + e.what());
    }

    DictionaryFeatureProvider result;
    for (std::size_t k = 0; k < values.size(); ++k) {
      TensorValue& v = values[k];
      const Output& out = outputs_[k];
      if (backings[k] && v.data == backings[k].data()) {
        result.set(out.name, backings[k]);
        continue;
      }
      if (v.isString()) {
        if (v.count != 1) throw MLError(MLError::Code::featureType, "Model " + name_ + ": output '" + out.name +
                                                                         "' is a tensor of strings");
        result.set(out.name, FeatureValue::string((*v.strings)[0]));
        continue;
      }
      if (out.featureType == FeatureType::int64 || out.featureType == FeatureType::double_) {
        if (v.count != 1) {
          throw MLError(MLError::Code::featureType, "Model " + name_ + ": output '" + out.name + "' is not a scalar");
        }
        result.set(out.name, out.featureType == FeatureType::int64 ? FeatureValue::int64(v.integer(0))
                                                                   : FeatureValue::double_(v.number(0)));
        continue;
      }
      const bool exclusive = v.ownsFreshBuffer() && v.owner.use_count() == 1;
      result.set(out.name, arrayOf(std::move(v), out.arrayType, exclusive));
    }
    return result;
  }

 private:
  struct Output {
    std::string name;
    DataType arrayType = DataType::float32;
    FeatureType featureType = FeatureType::multiArray;
  };
  struct Input {
    bool optional = false;
    Shape defaultShape;
  };

  // A state argument: the state's own tensor, which the program changes in place.
  TensorValue stateValue(State* state, const ExecutableFunction::Port& port) const {
    if (state == nullptr) {
      throw MLError(MLError::Code::missingFeature, "Model " + name_ + ": state '" + port.name +
                                                       "' is missing; predict with a state made by makeState()");
    }
    const MultiArray tensor = state->tensor(port.name);
    const auto layerType = toDataType(port.type);
    if (!layerType || tensor.dataType() != *layerType || !tensor.isContiguous() ||
        tensor.shape() != port.declared->dimensions()) {
      throw MLError(MLError::Code::featureType, "Model " + name_ + ": state '" + port.name + "' is a " +
                                                    std::string(toString(tensor.dataType())) + " array of shape " +
                                                    formatShape(tensor.shape()) + " but the program declares " +
                                                    toString(*port.declared));
    }
    TensorValue v;
    v.type = port.type;
    v.shape = Dims(tensor.shape());
    v.count = tensor.count();
    v.data = static_cast<std::byte*>(tensor.data());
    v.owner = std::make_shared<MultiArray>(tensor);
    return v;
  }

  // An optional input left out: zeros of its default shape.
  TensorValue absentInput(std::size_t i) const {
    const auto& port = function_->inputs()[i];
    if (!inputs_[i].optional || port.type == ElementType::string) {
      throw MLError(MLError::Code::missingFeature, "Model " + name_ + ": input '" + port.name + "' is missing");
    }
    Shape shape = inputs_[i].defaultShape;
    if (shape.empty()) {
      for (const auto& d : port.declared->shape) shape.push_back(d.isFixed() ? d.size : 1);
    }
    TensorValue v = TensorValue::allocate(port.type, Dims(shape));
    std::memset(v.data, 0, v.byteSize());
    return v;
  }

  ModelDescription description_;
  std::shared_ptr<const ExecutableFunction> function_;
  ComputeUnits computeUnits_;
  std::string name_;
  std::vector<Output> outputs_;
  std::vector<Input> inputs_;
};

// Stages run in order; each takes its inputs by name from the caller's
// inputs and the outputs of the stages before it.
class PipelineModel final : public LoadedModel {
 public:
  PipelineModel(ModelDescription description, std::vector<std::shared_ptr<const LoadedModel>> stages, std::string name)
      : description_(std::move(description)), stages_(std::move(stages)), name_(std::move(name)) {}

  const ModelDescription& description() const override { return description_; }

  DictionaryFeatureProvider predict(const FeatureProvider& inputs, State* state, const PredictionOptions& /*options*/,
                                    std::stop_token stop) const override {
    DictionaryFeatureProvider produced;
    const Layered available(produced, inputs);
    for (const auto& stage : stages_) {
      DictionaryFeatureProvider out = stage->predict(available, state, PredictionOptions{}, stop);
      for (const auto& [key, value] : out.features()) produced.set(key, value);
    }
    if (description_.outputs.empty()) return produced;
    DictionaryFeatureProvider result;
    for (const auto& output : description_.outputs) {
      const auto value = available.featureValue(output.name);
      if (!value) {
        throw MLError(MLError::Code::predictionFailed,
                      "Model " + name_ + ": no stage of the pipeline produces output '" + output.name + "'");
      }
      result.set(output.name, *value);
    }
    return result;
  }

 private:
  // Stage outputs first, then the caller's inputs.
  class Layered final : public FeatureProvider {
   public:
    Layered(const DictionaryFeatureProvider& top, const FeatureProvider& bottom) : top_(top), bottom_(bottom) {}
    std::set<std::string> featureNames() const override {
      std::set<std::string> names = bottom_.featureNames();
      for (const auto& [key, value] : top_.features()) names.insert(key);
      return names;
    }
    std::optional<FeatureValue> featureValue(std::string_view name) const override {
      if (auto v = top_.featureValue(name)) return v;
      return bottom_.featureValue(name);
    }

   private:
    const DictionaryFeatureProvider& top_;
    const FeatureProvider& bottom_;
  };

  ModelDescription description_;
  std::vector<std::shared_ptr<const LoadedModel>> stages_;
  std::string name_;
};

class ProgramBackend final : public Backend {
 public:
  std::string name() const override { return std::string(kBackendName); }

  bool canExecute(const std::filesystem::path& bundle) const override { return isProgramBundle(bundle); }

  std::shared_ptr<const LoadedModel> load(const std::filesystem::path& path, const ModelConfiguration& configuration,
                                          std::stop_token stop) const override {
    const Bundle bundle = readBundle(path, stop);
    const ModelDescription& description = describeForFunction(bundle, configuration.functionName);
    const std::string name = bundleName(path);
    if (const auto missing = firstUnimplementedOperation(bundle, configuration.functionName)) {
      throw ModelLoadError(ModelLoadError::Kind::unsupported,
                           "Compiled model " + name + " is unsupported on this platform: " + *missing);
    }
    if (bundle.isPipeline()) return loadPipeline(bundle, description, configuration, name, stop);
    return loadProgram(bundle, description, configuration, name, stop);
  }

 private:
  static std::shared_ptr<const LoadedModel> loadProgram(const Bundle& bundle, const ModelDescription& description,
                                                        const ModelConfiguration& configuration,
                                                        const std::string& name, std::stop_token stop) {
    std::shared_ptr<const ExecutableFunction> function;
    try {
      function = ExecutableFunction::compile(
          bundle.program,
          selectedFunction(*bundle.program, configuration.functionName, bundle.description.defaultFunctionName), stop);
    } catch (const ProgramError& e) {
      throwLoadError(bundle, e);
    }
    return std::make_shared<ProgramModel>(description, std::move(function), configuration, name);
  }

  static std::shared_ptr<const LoadedModel> loadPipeline(const Bundle& bundle, const ModelDescription& description,
                                                         const ModelConfiguration& configuration,
                                                         const std::string& name, std::stop_token stop) {
    if (configuration.functionName && !configuration.functionName->empty()) {
      throw MLError(MLError::Code::invalidArgument,
                    "Compiled model " + name + " is a pipeline and has no function '" + *configuration.functionName + "'");
    }
    std::vector<std::shared_ptr<const LoadedModel>> stages;
    for (const Bundle& stage : bundle.stages) {
      const ModelDescription& stageDescription = describeForFunction(stage, std::nullopt);
      stages.push_back(stage.isPipeline() ? loadPipeline(stage, stageDescription, configuration, name, stop)
                                          : loadProgram(stage, stageDescription, configuration, name, stop));
    }
    return std::make_shared<PipelineModel>(description, std::move(stages), name);
  }
};

}  // namespace

std::shared_ptr<const Backend> makeBackend() { return std::make_shared<ProgramBackend>(); }

}  // namespace program

std::shared_ptr<const Backend> programBackend() {
  static const std::shared_ptr<const Backend> backend = program::makeBackend();
  return backend;
}

}  // namespace platform::ml
