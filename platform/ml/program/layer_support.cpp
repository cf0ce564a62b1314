#include "platform/ml/program/layer_support.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace platform::ml::program::detail {

namespace k = kernels;

void widenConstants(const Prep& prep, Widened& w, std::initializer_list<int> parameters) {
  for (const int p : parameters) {
    const TensorValue* c = prep.constant(p);
    if (c != nullptr && c->type == ElementType::fp16) w.constants.emplace_back(p, widenAll(*c));
  }
}

void requireFloats(const Prep& prep, std::initializer_list<int> parameters) {
  for (const int p : parameters) {
    if (prep.has(p)) prep.requireFloat(p);
  }
  for (std::size_t k = 0; k < prep.outputCount(); ++k) {
    if (!isFloatType(prep.outputType(k))) prep.unsupported(std::string(toString(prep.outputType(k))) + " output");
  }
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

k::SmallShape smallShape(const std::vector<std::int64_t>& v) {
  k::SmallShape s;
  for (const auto e : v) s.push(e);
  return s;
}

k::PadType padType(const Prep& prep, int parameter) {
  const std::string type = prep.stringParam(parameter, "valid");
  if (type == "valid") return k::PadType::valid;
  if (type == "same") return k::PadType::same;
  if (type == "same_lower") return k::PadType::sameLower;
  if (type == "custom") return k::PadType::custom;
  prep.unsupported("pad_type '" + type + "'");
}

k::SamplingMode samplingMode(const Prep& prep, int parameter) {
  const std::string mode = upper(prep.stringParam(parameter, "DEFAULT"));
  if (mode == "STRICT_ALIGN_CORNERS") return k::SamplingMode::strictAlignCorners;
  if (mode == "ALIGN_CORNERS") return k::SamplingMode::alignCorners;
  if (mode == "DEFAULT") return k::SamplingMode::defaultMode;
  if (mode == "OFFSET_CORNERS") return k::SamplingMode::offsetCorners;
  if (mode == "UNALIGN_CORNERS") return k::SamplingMode::unalignCorners;
  prep.unsupported("sampling_mode '" + mode + "'");
}

Slot operandSlot(const Step& step, int parameter) {
  return step.operands[step.parameterStart[static_cast<std::size_t>(parameter)]];
}

bool reads(const Step& consumer, int parameter, Slot slot) {
  return consumer.count(parameter) == 1 && operandSlot(consumer, parameter) == slot;
}

std::optional<Dims> ParameterShapes::shape(int parameter) const {
  if (prep_ != nullptr) {
    if (!prep_->has(parameter) || prep_->count(parameter) != 1) return std::nullopt;
    if (const TensorValue* c = prep_->constant(parameter)) return c->shape;
    const Type& declared = prep_->declared(parameter);
    if (declared.kind != Type::Kind::tensor || !declared.hasFixedShape()) return std::nullopt;
    return declaredDims(declared);
  }
  const TensorValue* v = frame_->optional(*step_, parameter);
  if (v == nullptr) return std::nullopt;
  return v->shape;
}

void ParameterShapes::require(int parameter, const Dims& needed) const {
  const auto given = shape(parameter);
  if (!given) return;
  bool fits = given->size() == needed.size();
  for (std::size_t d = 0; fits && d < needed.size(); ++d) fits = needed[d] < 0 || (*given)[d] == needed[d];
  if (!fits) fail(parameter, *given, needed);
}

void ParameterShapes::requireCount(int parameter, std::int64_t count) const {
  const auto given = shape(parameter);
  if (!given) return;
  // A declared shape may be any size: counted without overflowing.
  std::int64_t n = 1;
  bool holds = true;
  for (const std::int64_t d : given->span()) holds = holds && d >= 0 && !__builtin_mul_overflow(n, d, &n);
  if (std::ranges::find(given->span(), 0) != given->span().end()) {
    n = 0;
    holds = true;
  }
  if (!holds || n != count) {
    Dims needed;
    needed.push(count);
    fail(parameter, *given, needed);
  }
}

void ParameterShapes::fail(int parameter, const Dims& shape, const Dims& needed) const {
  std::string neededText = "[";
  for (std::size_t d = 0; d < needed.size(); ++d) {
    if (d > 0) neededText += ", ";
    neededText += needed[d] < 0 ? "?" : std::to_string(needed[d]);
  }
  neededText += "]";
  if (prep_ != nullptr) {
    prep_->invalid(std::string("'") + prep_->parameterName(parameter) + "' has shape " + dimsText(shape) +
                   ", needs " + neededText);
  }
  const OpDef* def = findOperation(step_->operation->type);
  const auto p = static_cast<std::size_t>(parameter);
  const std::string name = def != nullptr && p < def->parameters.size() ? std::string(def->parameters[p]) : "?";
  throw KernelFault("'" + name + "' has shape " + dimsText(shape) + ", needs " + neededText);
}

namespace {

std::optional<k::Activation> activationOf(const Step& consumer, Slot input,
                                          const std::vector<const TensorValue*>& known) {
  const std::string& type = consumer.operation->type;
  if (!reads(consumer, 0, input)) return std::nullopt;
  if (type == "relu") return k::Activation::relu;
  if (type == "silu") return k::Activation::silu;
  if (type == "sigmoid") return k::Activation::sigmoid;
  if (type == "tanh") return k::Activation::tanh;
  if (type == "gelu") {
    std::string mode = "EXACT";
    if (consumer.count(1) == 1) {
      const TensorValue* m = known[operandSlot(consumer, 1)];
      if (m == nullptr || !m->isString() || m->count != 1) return std::nullopt;
      mode = (*m->strings)[0];
    }
    if (mode == "EXACT") return k::Activation::geluExact;
    if (mode == "TANH_APPROXIMATION") return k::Activation::geluTanh;
    if (mode == "SIGMOID_APPROXIMATION") return k::Activation::geluSigmoid;
  }
  return std::nullopt;
}

// The constant added to `input` by an add step, as one value per entry of
// the output's axis `axis` (all its other dimensions 1), or none.
std::optional<std::vector<float>> addedBias(const Step& consumer, Slot input, const Dims& output, std::size_t axis,
                                            const std::vector<const TensorValue*>& known) {
  if (consumer.operation->type != "add" || consumer.count(0) != 1 || consumer.count(1) != 1) return std::nullopt;
  const int other = reads(consumer, 0, input) ? 1 : reads(consumer, 1, input) ? 0 : -1;
  if (other < 0 || axis >= output.size() || output[axis] < 0) return std::nullopt;
  const TensorValue* bias = known[operandSlot(consumer, other)];
  if (bias == nullptr || !isFloatType(bias->type) || bias->rank() > output.size()) return std::nullopt;
  const std::size_t offset = output.size() - bias->rank();
  if (axis < offset || bias->count != output[axis]) return std::nullopt;
  for (std::size_t d = 0; d < bias->rank(); ++d) {
    if (d + offset != axis && bias->shape[d] != 1) return std::nullopt;
  }
  return loadAll(*bias);
}

}  // namespace

// Takes over a bias add or an activation after a layer whose result has its
// channels on `axis`. `activation` is where the layer keeps its activation.
bool fuseBiasOrActivation(const Step& producer, const Step& consumer, const std::vector<const TensorValue*>& known,
                          Fused& fused, k::Activation& activation, bool hasOwnBias, std::size_t axis) {
  if (activation != k::Activation::none || consumer.outputTypes[0] != producer.outputTypes[0]) return false;
  const Slot result = producer.outputs[0];
  if (const auto a = activationOf(consumer, result, known)) {
    activation = *a;
    return true;
  }
  if (hasOwnBias || !fused.bias.empty()) return false;
  const Dims& shape = producer.declaredShapes[0];
  if (axis == kMaxRank) axis = shape.size() - 1;
  if (shape.size() == 0) return false;
  auto bias = addedBias(consumer, result, shape, axis, known);
  if (!bias) return false;
  fused.bias = std::move(*bias);
  return true;
}

}  // namespace platform::ml::program::detail
