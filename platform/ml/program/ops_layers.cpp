// Layer operations bound to the compute kernels of platform/ml/kernels:
// linear algebra, convolution, normalisation, pooling, attention, recurrent
// layers and resampling. The kernels work in fp32: fp16 operands are widened
// (constant weights once, at load) and fp16 results rounded to nearest even.
#include <algorithm>
#include <memory>
#include <cctype>
#include <cmath>
#include <optional>

#include "platform/ml/kernels/attention.h"
#include "platform/ml/kernels/conv.h"
#include "platform/ml/kernels/linear.h"
#include "platform/ml/kernels/normalization.h"
#include "platform/ml/kernels/pooling.h"
#include "platform/ml/kernels/recurrent.h"
#include "platform/ml/kernels/resize.h"
#include "platform/ml/program/kernel_support.h"

namespace platform::ml::program {

namespace {

using namespace detail;
namespace k = kernels;

// ---- operands as fp32 ----

// Constant operands widened once at load, by parameter index.
// Shared, so that the parameters a fusion copies do not copy a network's
// widened weights with them.
struct Widened {
  std::vector<std::pair<int, std::shared_ptr<const float[]>>> constants;

  const float* find(int parameter) const {
    for (const auto& [p, v] : constants) {
      if (p == parameter) return v.get();
    }
    return nullptr;
  }
  void replace(int parameter, const std::vector<float>& values) {
    std::erase_if(constants, [&](const auto& entry) { return entry.first == parameter; });
    std::shared_ptr<float[]> copy(new float[values.size()]);
    std::copy(values.begin(), values.end(), copy.get());
    constants.emplace_back(parameter, std::move(copy));
  }
};

void widenConstants(const Prep& prep, Widened& w, std::initializer_list<int> parameters) {
  for (const int p : parameters) {
    const TensorValue* c = prep.constant(p);
    if (c != nullptr && c->type == ElementType::fp16) w.constants.emplace_back(p, widenAll(*c));
  }
}

// A constant fp16 [outer, depth...] weight packed for the products that read
// it, or an empty matrix for any other. Half-precision weights need an fp32
// copy anyway: packed, the copy is also the products' own layout, which
// they then no longer rearrange on every call. fp32 weights stay as stored
// (a packed copy would double their memory and take long to make at load).
k::PackedMatrix packedWeight(const TensorValue* w, k::PackedMatrix::Side side) {
  if (w == nullptr || w->rank() < 2 || w->count == 0 || w->type != ElementType::fp16) return {};
  const auto outer = static_cast<std::size_t>(w->shape[0]);
  const auto depth = static_cast<std::size_t>(w->count) / outer;
  return k::PackedMatrix::pack(side, outer, depth, w->as<platform::dsp::HalfBits>(), depth, false);
}

// An operand as fp32: its own data, a widened constant, or a converted copy.
class Floats {
 public:
  Floats(const Step& step, const Frame& frame, const Widened& widened, int parameter) {
    const TensorValue* v = frame.optional(step, parameter);
    if (v == nullptr) return;
    shape_ = v->shape;
    present_ = true;
    if (const float* w = widened.find(parameter)) {
      data_ = w;
    } else if (v->type == ElementType::fp32) {
      data_ = v->as<float>();
    } else {
      copy_ = loadAll(*v);
      data_ = copy_.data();
    }
  }
  Floats(const Floats&) = delete;
  Floats& operator=(const Floats&) = delete;

  const float* data() const { return data_; }
  const Dims& shape() const { return shape_; }
  k::Shape span() const { return shape_.span(); }
  bool present() const { return present_; }

 private:
  std::vector<float> copy_;
  const float* data_ = nullptr;
  Dims shape_;
  bool present_ = false;
};

// An output written in fp32, then stored in its element type.
class FloatResult {
 public:
  FloatResult(const Step& step, Frame& frame, std::size_t k, const std::vector<std::int64_t>& shape)
      : value_(frame.out(step, k, Dims(shape))) {
    if (value_.type == ElementType::fp32) {
      data_ = value_.mutableAs<float>();
    } else {
      copy_.resize(static_cast<std::size_t>(value_.count));
      data_ = copy_.data();
    }
  }
  ~FloatResult() = default;
  float* data() { return data_; }
  void finish() {
    if (!copy_.empty()) storeAll(copy_.data(), value_);
  }

 private:
  TensorValue& value_;
  std::vector<float> copy_;
  float* data_ = nullptr;
};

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

// ---- linear, matmul, einsum ----

// What a layer took over from the steps after it: a bias added to its
// result, an activation, a batch_norm folded into its weights.
struct Fused {
  std::vector<float> bias;  // empty: none
  k::Activation activation = k::Activation::none;
  bool any() const { return !bias.empty() || activation != k::Activation::none; }
};

// An operand that is the input of a transpose the step reads in place: the
// transposed shape and, per dimension of it, the stride into the input.
struct TransposedRead {
  k::SmallShape shape, strides;
};

TransposedRead transposedRead(const Dims& input, const std::vector<std::int64_t>& perm) {
  if (perm.size() != input.size()) {
    throw KernelFault("perm has " + std::to_string(perm.size()) + " entries for rank " + std::to_string(input.size()));
  }
  const Strides dense = denseStrides(input);
  std::array<bool, kMaxRank> used{};
  TransposedRead r;
  for (const std::int64_t p : perm) {
    const auto d = static_cast<std::size_t>(normalizeAxis(p, input.size()));
    if (used[d]) throw KernelFault("perm is not a permutation");
    used[d] = true;
    r.shape.push(input[d]);
    r.strides.push(dense[d]);
  }
  return r;
}

// A transpose a matrix product can read in place: the input's last axis,
// the one of unit stride, stays one of the two matrix axes.
bool readableTransposed(const std::vector<std::int64_t>& perm) {
  const auto rank = static_cast<std::int64_t>(perm.size());
  if (rank < 2 || static_cast<std::size_t>(rank) > kMaxRank) return false;
  std::array<bool, kMaxRank> used{};
  for (const std::int64_t p : perm) {
    const std::int64_t d = p < 0 ? p + rank : p;
    if (d < 0 || d >= rank || used[static_cast<std::size_t>(d)]) return false;
    used[static_cast<std::size_t>(d)] = true;
  }
  auto axis = [&](std::int64_t i) { return perm[static_cast<std::size_t>(i)] < 0 ? perm[static_cast<std::size_t>(i)] + rank : perm[static_cast<std::size_t>(i)]; };
  return axis(rank - 1) == rank - 1 || axis(rank - 2) == rank - 1;
}

struct LinearParams {
  Widened widened;
  Fused fused;
  // The perm of a transpose x is read through (empty: x as it is).
  std::vector<std::int64_t> xPerm;
  // A constant weight, packed at load (empty: none).
  k::PackedMatrix packed;
};

void runLinear(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<LinearParams>();
  if (!p.packed.empty() && p.xPerm.empty()) {
    const Floats x(step, frame, p.widened, 0), b(step, frame, p.widened, 2);
    if (b.present() && (b.shape().size() != 1 || static_cast<std::size_t>(b.shape()[0]) != p.packed.outer())) {
      throw KernelFault("bias " + dimsText(b.shape()) + " does not match weight " + dimsText(frame.in(step, 1).shape));
    }
    const float* bias = b.present() ? b.data() : (p.fused.bias.empty() ? nullptr : p.fused.bias.data());
    if (!p.fused.bias.empty() && p.fused.bias.size() != p.packed.outer()) {
      throw KernelFault("a bias of " + std::to_string(p.fused.bias.size()) + " for weight " +
                        dimsText(frame.in(step, 1).shape));
    }
    FloatResult y(step, frame, 0, k::linearOutputShape(x.span(), frame.in(step, 1).shape.span()));
    k::linear(x.data(), x.span(), p.packed, bias, y.data(), p.fused.activation);
    y.finish();
    return;
  }
  const Floats x(step, frame, p.widened, 0), w(step, frame, p.widened, 1), b(step, frame, p.widened, 2);
  if (b.present() && (w.shape().size() != 2 || b.shape().size() != 1 || b.shape()[0] != w.shape()[0])) {
    throw KernelFault("bias " + dimsText(b.shape()) + " does not match weight " + dimsText(w.shape()));
  }
  const float* bias = b.present() ? b.data() : (p.fused.bias.empty() ? nullptr : p.fused.bias.data());
  if (!p.xPerm.empty()) {
    // x W^T as a product with the transposed x read in place.
    const TransposedRead t = transposedRead(x.shape(), p.xPerm);
    FloatResult y(step, frame, 0, k::linearOutputShape(t.shape.span(), w.span()));
    k::matmulStrided(x.data(), t.shape.span(), t.strides.span(), w.data(), w.span(), {}, bias, y.data(),
                     {false, true, p.fused.activation});
    y.finish();
    return;
  }
  FloatResult y(step, frame, 0, k::linearOutputShape(x.span(), w.span()));
  k::linear(x.data(), x.span(), w.data(), w.span(), bias, y.data(), p.fused.activation);
  y.finish();
}

void prepareLinear(Prep& prep) {
  prep.require(0);
  prep.require(1);
  requireFloats(prep, {0, 1, 2});
  auto& p = prep.make<LinearParams>();
  const TensorValue* weight = prep.constant(1);
  if (weight != nullptr && weight->rank() == 2) p.packed = packedWeight(weight, k::PackedMatrix::Side::right);
  // A packed weight needs no widened copy: only a product reading x through
  // a transpose reads the weight as it is stored, widening it per call.
  if (p.packed.empty()) {
    widenConstants(prep, p.widened, {1, 2});
  } else {
    widenConstants(prep, p.widened, {2});
  }
  prep.kernel = &runLinear;
}

struct MatmulParams {
  Widened widened;
  k::MatmulParams params;
  Fused fused;
  // Per operand, the perm of a transpose it is read through (empty: none).
  std::array<std::vector<std::int64_t>, 2> perms;
};

void runMatmul(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<MatmulParams>();
  const Floats x(step, frame, p.widened, 0), y(step, frame, p.widened, 1);
  std::optional<TransposedRead> tx, ty;
  if (!p.perms[0].empty()) tx = transposedRead(x.shape(), p.perms[0]);
  if (!p.perms[1].empty()) ty = transposedRead(y.shape(), p.perms[1]);
  const k::Shape xShape = tx ? tx->shape.span() : x.span(), yShape = ty ? ty->shape.span() : y.span();
  const std::vector<std::int64_t> shape = k::matmulOutputShape(xShape, yShape, p.params);
  FloatResult out(step, frame, 0, shape);
  if (!p.fused.bias.empty() && (shape.empty() || shape.back() != static_cast<std::int64_t>(p.fused.bias.size()))) {
    throw KernelFault("a result of " + kernels::shapeText(shape) + " for a bias of " +
                      std::to_string(p.fused.bias.size()));
  }
  const float* bias = p.fused.bias.empty() ? nullptr : p.fused.bias.data();
  if (tx || ty) {
    k::matmulStrided(x.data(), xShape, tx ? tx->strides.span() : k::Shape{}, y.data(), yShape,
                     ty ? ty->strides.span() : k::Shape{}, bias, out.data(), p.params);
  } else {
    k::matmul(x.data(), xShape, y.data(), yShape, bias, out.data(), p.params);
  }
  out.finish();
}

void prepareMatmul(Prep& prep) {
  prep.require(0);
  prep.require(1);
  requireFloats(prep, {0, 1});
  auto& p = prep.make<MatmulParams>();
  p.params.transposeX = prep.boolParam(2, false);
  p.params.transposeY = prep.boolParam(3, false);
  widenConstants(prep, p.widened, {0, 1});
  prep.kernel = &runMatmul;
}

struct EinsumParams {
  k::EinsumParams params;
};

void runEinsum(const Step& step, Frame& frame) {
  if (step.count(0) != 2) throw KernelFault("einsum takes two operands");
  const Widened none;
  const TensorValue& av = frame.in(step, 0, 0);
  const TensorValue& bv = frame.in(step, 0, 1);
  const FloatView a(av), b(bv);
  FloatResult out(step, frame, 0, k::einsumOutputShape(av.shape.span(), bv.shape.span(),
                                                       step.parametersAs<EinsumParams>().params));
  k::einsum(a.data(), av.shape.span(), b.data(), bv.shape.span(), out.data(), step.parametersAs<EinsumParams>().params);
  out.finish();
}

void prepareEinsum(Prep& prep) {
  prep.require(0);
  for (std::size_t i = 0; i < prep.count(0); ++i) prep.requireFloat(0, i);
  const std::string equation = prep.stringParam(1, "");
  try {
    prep.make<EinsumParams>().params = k::parseEinsum(equation);
  } catch (const k::KernelError&) {
    prep.unsupported("equation '" + equation + "'");
  }
  prep.kernel = &runEinsum;
}

// ---- fusion of the steps after a layer ----

Slot operandSlot(const Step& step, int parameter) {
  return step.operands[step.parameterStart[static_cast<std::size_t>(parameter)]];
}

bool reads(const Step& consumer, int parameter, Slot slot) {
  return consumer.count(parameter) == 1 && operandSlot(consumer, parameter) == slot;
}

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

template <class P>
std::shared_ptr<P> copyParameters(const Step& step) {
  return std::make_shared<P>(step.parametersAs<P>());
}

bool fuseLinear(Step& producer, const Step& consumer, const std::vector<const TensorValue*>& known) {
  auto p = copyParameters<LinearParams>(producer);
  if (!fuseBiasOrActivation(producer, consumer, known, p->fused, p->fused.activation, producer.count(2) > 0, kMaxRank)) {
    return false;
  }
  producer.parameters = std::move(p);
  return true;
}

bool fuseMatmul(Step& producer, const Step& consumer, const std::vector<const TensorValue*>& known) {
  auto p = copyParameters<MatmulParams>(producer);
  if (!fuseBiasOrActivation(producer, consumer, known, p->fused, p->params.activation, false, kMaxRank)) return false;
  producer.parameters = std::move(p);
  return true;
}

// A transpose feeding x of a linear, or either operand of a matmul, is read
// in place by the product instead of being written out.
bool linearReadsTransposed(Step& step, int parameter, const std::vector<std::int64_t>& perm) {
  if (parameter != 0 || !readableTransposed(perm)) return false;
  auto p = copyParameters<LinearParams>(step);
  if (!p->xPerm.empty()) return false;
  p->xPerm = perm;
  step.parameters = std::move(p);
  return true;
}

bool matmulReadsTransposed(Step& step, int parameter, const std::vector<std::int64_t>& perm) {
  if ((parameter != 0 && parameter != 1) || !readableTransposed(perm)) return false;
  auto p = copyParameters<MatmulParams>(step);
  auto& slot = p->perms[static_cast<std::size_t>(parameter)];
  if (!slot.empty() || p->widened.find(parameter) != nullptr) return false;
  slot = perm;
  step.parameters = std::move(p);
  return true;
}

// ---- convolution ----

struct ConvParams {
  Widened widened;
  k::ConvParams params;
  Fused fused;
  // Set when x is read through a transpose from channels last ([N, *spatial,
  // C] stored) to channels first.
  bool xChannelsLast = false;
  bool oneByOne = false;  // the weight is known at load with a 1x1 kernel
  // A constant 1x1 weight of one group, packed at load (empty: none).
  k::PackedMatrix packed;
};

std::size_t elementCountOf(k::Shape shape) {
  std::size_t n = 1;
  for (const auto e : shape) n *= static_cast<std::size_t>(e);
  return n;
}

// perm of a transpose that moves the last axis of x to position 1.
bool isChannelsLastToFirst(const std::vector<std::int64_t>& perm) {
  const auto rank = static_cast<std::int64_t>(perm.size());
  if (rank < 3 || rank > 5 || perm[0] != 0) return false;
  auto axis = [&](std::int64_t i) { return perm[static_cast<std::size_t>(i)] < 0 ? perm[static_cast<std::size_t>(i)] + rank : perm[static_cast<std::size_t>(i)]; };
  if (axis(1) != rank - 1) return false;
  for (std::int64_t i = 2; i < rank; ++i)
    if (axis(i) != i - 1) return false;
  return true;
}

// One group, stride 1, no padding: a 1x1 kernel makes the convolution one
// matrix product per image.
bool pointwise(const k::ConvParams& params) {
  if (params.groups != 1) return false;
  for (const auto s : params.strides.span())
    if (s != 1) return false;
  if (params.padType == k::PadType::custom) {
    for (const auto v : params.pad.span())
      if (v != 0) return false;
  }
  return true;
}

void runConv(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<ConvParams>();
  const Floats x(step, frame, p.widened, 0), b(step, frame, p.widened, 2);
  const k::Shape wShape = frame.in(step, 1).shape.span();
  const float* bias = b.present() ? b.data() : (p.fused.bias.empty() ? nullptr : p.fused.bias.data());
  if (!p.fused.bias.empty() && (wShape.empty() || wShape[0] != static_cast<std::int64_t>(p.fused.bias.size()))) {
    throw KernelFault("a weight of " + kernels::shapeText(wShape) + " for a bias of " + std::to_string(p.fused.bias.size()));
  }
  // Stored [N, *spatial, C] when read channels last; the convolution sees [N, C, *spatial].
  const k::Shape stored = x.span();
  k::SmallShape logical(stored);
  if (p.xChannelsLast) {
    if (stored.size() < 3) throw KernelFault("conv: input " + dimsText(x.shape()) + " has no channel axis");
    logical = k::SmallShape();
    logical.push(stored[0]);
    logical.push(stored[stored.size() - 1]);
    for (std::size_t i = 1; i + 1 < stored.size(); ++i) logical.push(stored[i]);
  }
  FloatResult y(step, frame, 0, k::convOutputShape(logical.span(), wShape, p.params));
  if (!p.packed.empty() &&
      k::convPointwise(x.data(), logical.span(), p.xChannelsLast, p.packed, wShape, bias, y.data(), p.params)) {
    y.finish();
    return;
  }
  const Floats w(step, frame, p.widened, 1);
  if (!p.xChannelsLast) {
    std::vector<float> workspace(k::convWorkspaceSize(x.span(), w.span(), p.params));
    k::conv(x.data(), x.span(), w.data(), w.span(), bias, y.data(), p.params, {workspace.data(), workspace.size()});
    y.finish();
    return;
  }
  if (!k::convChannelsLast(x.data(), logical.span(), w.data(), w.span(), bias, y.data(), p.params)) {
    // Any other convolution reads the transpose written out.
    const auto batch = static_cast<std::size_t>(logical[0]), channels = static_cast<std::size_t>(logical[1]);
    const std::size_t plane = channels == 0 || batch == 0 ? 0 : elementCountOf(stored) / (batch * channels);
    std::vector<float> channelsFirst(batch * channels * plane);
    const float* xs = x.data();
    for (std::size_t n = 0; n < batch; ++n)
      for (std::size_t s = 0; s < plane; ++s)
        for (std::size_t c = 0; c < channels; ++c)
          channelsFirst[(n * channels + c) * plane + s] = xs[(n * plane + s) * channels + c];
    std::vector<float> workspace(k::convWorkspaceSize(logical.span(), w.span(), p.params));
    k::conv(channelsFirst.data(), logical.span(), w.data(), w.span(), bias, y.data(), p.params,
            {workspace.data(), workspace.size()});
  }
  y.finish();
}

// A transpose from channels last to channels first feeding x of a
// convolution is read in place when the convolution is 1x1.
bool convReadsTransposed(Step& step, int parameter, const std::vector<std::int64_t>& perm) {
  if (parameter != 0 || !isChannelsLastToFirst(perm)) return false;
  auto p = copyParameters<ConvParams>(step);
  if (p->xChannelsLast || p->widened.find(0) != nullptr) return false;
  // Only a convolution that can read it in place takes it: a 1x1 kernel,
  // stride 1, no padding, one group.
  if (p->params.groups != 1) return false;
  for (const auto s : p->params.strides.span())
    if (s != 1) return false;
  for (const auto v : p->params.pad.span())
    if (v != 0) return false;
  if (!p->oneByOne) return false;
  p->xChannelsLast = true;
  step.parameters = std::move(p);
  return true;
}

void prepareConv(Prep& prep) {
  prep.require(0);
  prep.require(1);
  requireFloats(prep, {0, 1, 2});
  auto& p = prep.make<ConvParams>();
  if (prep.has(3)) p.params.strides = smallShape(prep.intsParam(3));
  p.params.padType = padType(prep, 4);
  if (prep.has(5)) p.params.pad = smallShape(prep.intsParam(5));
  if (prep.has(6)) p.params.dilations = smallShape(prep.intsParam(6));
  p.params.groups = prep.intParam(7, 1);
  const TensorValue* weight = prep.constant(1);
  if (weight != nullptr && weight->rank() >= 3) {
    const auto dims = weight->shape.span();
    p.oneByOne = std::all_of(dims.begin() + 2, dims.end(), [](std::int64_t e) { return e == 1; });
  }
  if (p.oneByOne && pointwise(p.params)) p.packed = packedWeight(weight, k::PackedMatrix::Side::left);
  widenConstants(prep, p.widened, p.packed.empty() ? std::initializer_list<int>{1, 2} : std::initializer_list<int>{2});
  prep.kernel = &runConv;
}

// batch_norm with constant statistics after a conv with constant weights
// becomes part of the conv: each output channel's weights scaled, its bias
// shifted.
bool foldBatchNorm(const Step& producer, const Step& consumer, const std::vector<const TensorValue*>& known,
                   ConvParams& p) {
  if (consumer.operation->type != "batch_norm" || !reads(consumer, 0, producer.outputs[0]) ||
      p.params.activation != k::Activation::none || !p.fused.bias.empty()) {
    return false;
  }
  const TensorValue* weight = known[operandSlot(producer, 1)];
  if (weight == nullptr || weight->rank() < 1 || !isFloatType(weight->type)) return false;
  const std::int64_t channels = weight->shape[0];
  auto constant = [&](int parameter, float fallback) -> std::optional<std::vector<float>> {
    if (consumer.count(parameter) == 0) return std::vector<float>(static_cast<std::size_t>(channels), fallback);
    const TensorValue* v = known[operandSlot(consumer, parameter)];
    if (v == nullptr || !isFloatType(v->type) || v->count != channels) return std::nullopt;
    return loadAll(*v);
  };
  const auto mean = constant(1, 0), variance = constant(2, 1), gamma = constant(3, 1), beta = constant(4, 0);
  if (!mean || !variance || !gamma || !beta) return false;
  float epsilon = 1e-5f;
  if (consumer.count(5) == 1) {
    const TensorValue* e = known[operandSlot(consumer, 5)];
    if (e == nullptr || e->count != 1) return false;
    epsilon = static_cast<float>(e->number(0));
  }
  std::vector<float> w = loadAll(*weight);
  std::vector<float> bias(static_cast<std::size_t>(channels), 0.0f);
  const bool ownBias = producer.count(2) > 0;
  if (ownBias) {
    const TensorValue* b = known[operandSlot(producer, 2)];
    if (b == nullptr || b->count != channels) return false;
    bias = loadAll(*b);
  }
  const std::size_t perChannel = w.size() / static_cast<std::size_t>(channels);
  for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c) {
    const float scale = (*gamma)[c] / std::sqrt((*variance)[c] + epsilon);
    for (std::size_t i = 0; i < perChannel; ++i) w[c * perChannel + i] *= scale;
    bias[c] = (bias[c] - (*mean)[c]) * scale + (*beta)[c];
  }
  p.widened.replace(1, w);
  if (!p.packed.empty()) {
    p.packed = k::PackedMatrix::pack(k::PackedMatrix::Side::left, p.packed.outer(), p.packed.depth(), w.data(),
                                     p.packed.depth(), false);
  }
  if (ownBias) {
    p.widened.replace(2, bias);
  } else {
    p.fused.bias = std::move(bias);
  }
  return true;
}

bool fuseConv(Step& producer, const Step& consumer, const std::vector<const TensorValue*>& known) {
  auto p = copyParameters<ConvParams>(producer);
  if (consumer.outputTypes[0] != producer.outputTypes[0]) return false;
  if (!foldBatchNorm(producer, consumer, known, *p) &&
      !fuseBiasOrActivation(producer, consumer, known, p->fused, p->params.activation, producer.count(2) > 0, 1)) {
    return false;
  }
  producer.parameters = std::move(p);
  return true;
}

struct ConvTransposeParams {
  Widened widened;
  k::ConvTransposeParams params;
};

void runConvTranspose(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<ConvTransposeParams>();
  const Floats x(step, frame, p.widened, 0), w(step, frame, p.widened, 1), b(step, frame, p.widened, 2);
  k::ConvTransposeParams params = p.params;
  if (const TensorValue* shape = frame.optional(step, 4)) params.outputShape = smallShape(toInts(*shape));
  FloatResult y(step, frame, 0, k::convTransposeOutputShape(x.span(), w.span(), params));
  std::vector<float> workspace(k::convTransposeWorkspaceSize(x.span(), w.span(), params));
  k::convTranspose(x.data(), x.span(), w.data(), w.span(), b.data(), y.data(), params,
                   {workspace.data(), workspace.size()});
  y.finish();
}

void prepareConvTranspose(Prep& prep) {
  prep.require(0);
  prep.require(1);
  requireFloats(prep, {0, 1, 2});
  auto& p = prep.make<ConvTransposeParams>();
  if (prep.has(3)) p.params.pad = smallShape(prep.intsParam(3));
  p.params.padType = padType(prep, 5);
  if (prep.has(6)) p.params.strides = smallShape(prep.intsParam(6));
  if (prep.has(7)) p.params.dilations = smallShape(prep.intsParam(7));
  p.params.groups = prep.intParam(8, 1);
  widenConstants(prep, p.widened, {1, 2});
  prep.kernel = &runConvTranspose;
}

// ---- normalisation ----

struct NormParams {
  Widened widened;
  float epsilon = 1e-5f;
  std::vector<std::int64_t> axes;
  bool allAxes = false;
  k::LocalResponseNormParams lrn;
};

void runBatchNorm(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<NormParams>();
  const Floats x(step, frame, p.widened, 0), mean(step, frame, p.widened, 1), variance(step, frame, p.widened, 2),
      gamma(step, frame, p.widened, 3), beta(step, frame, p.widened, 4);
  if (x.shape().size() < 2) throw KernelFault("x needs a channel dimension");
  const std::int64_t channels = x.shape()[1];
  for (const Floats* v : {&mean, &variance, &gamma, &beta}) {
    if (v->present() && checkedCount(v->shape().span()) != channels) {
      throw KernelFault("a parameter of shape " + dimsText(v->shape()) + " for " + std::to_string(channels) +
                        " channels");
    }
  }
  FloatResult y(step, frame, 0, x.shape().vector());
  k::batchNorm(x.data(), x.span(), mean.data(), variance.data(), gamma.data(), beta.data(), p.epsilon, y.data());
  y.finish();
}

void runInstanceNorm(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<NormParams>();
  const Floats x(step, frame, p.widened, 0), gamma(step, frame, p.widened, 1), beta(step, frame, p.widened, 2);
  if (x.shape().size() < 2) throw KernelFault("x needs a channel dimension");
  for (const Floats* v : {&gamma, &beta}) {
    if (v->present() && checkedCount(v->shape().span()) != x.shape()[1]) throw KernelFault("gamma or beta per channel");
  }
  FloatResult y(step, frame, 0, x.shape().vector());
  k::instanceNorm(x.data(), x.span(), gamma.data(), beta.data(), p.epsilon, y.data());
  y.finish();
}

void runLayerNorm(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<NormParams>();
  const Floats x(step, frame, p.widened, 0), gamma(step, frame, p.widened, 2), beta(step, frame, p.widened, 3);
  std::vector<std::int64_t> axes = p.axes;
  if (p.allAxes) {
    axes.resize(x.shape().size());
    for (std::size_t d = 0; d < axes.size(); ++d) axes[d] = static_cast<std::int64_t>(d);
  }
  std::int64_t normalized = 1;
  for (const auto a : axes) normalized *= x.shape()[static_cast<std::size_t>(normalizeAxis(a, x.shape().size()))];
  for (const Floats* v : {&gamma, &beta}) {
    if (v->present() && checkedCount(v->shape().span()) != normalized) {
      throw KernelFault("gamma or beta of shape " + dimsText(v->shape()) + " for the normalised axes");
    }
  }
  FloatResult y(step, frame, 0, x.shape().vector());
  k::layerNorm(x.data(), x.span(), axes, gamma.data(), beta.data(), p.epsilon, y.data());
  y.finish();
}

void runL2Norm(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<NormParams>();
  const Floats x(step, frame, p.widened, 0);
  FloatResult y(step, frame, 0, x.shape().vector());
  k::l2Norm(x.data(), x.span(), p.epsilon, y.data());
  y.finish();
}

void runLocalResponseNorm(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<NormParams>();
  const Floats x(step, frame, p.widened, 0);
  FloatResult y(step, frame, 0, x.shape().vector());
  k::localResponseNorm(x.data(), x.span(), p.lrn, y.data());
  y.finish();
}

void prepareBatchNorm(Prep& prep) {
  for (int q = 0; q < 3; ++q) prep.require(q);
  requireFloats(prep, {0, 1, 2, 3, 4});
  auto& p = prep.make<NormParams>();
  p.epsilon = static_cast<float>(prep.floatParam(5, 1e-5));
  widenConstants(prep, p.widened, {1, 2, 3, 4});
  prep.kernel = &runBatchNorm;
}

void prepareInstanceNorm(Prep& prep) {
  prep.require(0);
  requireFloats(prep, {0, 1, 2});
  auto& p = prep.make<NormParams>();
  p.epsilon = static_cast<float>(prep.floatParam(3, 1e-5));
  widenConstants(prep, p.widened, {1, 2});
  prep.kernel = &runInstanceNorm;
}

void prepareLayerNorm(Prep& prep) {
  prep.require(0);
  requireFloats(prep, {0, 2, 3});
  auto& p = prep.make<NormParams>();
  if (prep.has(1)) {
    p.axes = prep.intsParam(1);
  } else {
    p.allAxes = true;
  }
  p.epsilon = static_cast<float>(prep.floatParam(4, 1e-5));
  widenConstants(prep, p.widened, {2, 3});
  prep.kernel = &runLayerNorm;
}

void prepareL2Norm(Prep& prep) {
  prep.require(0);
  if (prep.has(1)) prep.unsupported("'axes'");
  requireFloats(prep, {0});
  prep.make<NormParams>().epsilon = static_cast<float>(prep.floatParam(2, 1e-6));
  prep.kernel = &runL2Norm;
}

void prepareLocalResponseNorm(Prep& prep) {
  prep.require(0);
  prep.require(1);
  requireFloats(prep, {0});
  auto& p = prep.make<NormParams>();
  p.lrn.size = prep.intParam(1, 1);
  p.lrn.alpha = static_cast<float>(prep.floatParam(2, 1e-4));
  p.lrn.beta = static_cast<float>(prep.floatParam(3, 0.75));
  p.lrn.k = static_cast<float>(prep.floatParam(4, 1.0));
  prep.kernel = &runLocalResponseNorm;
}

// ---- pooling ----

enum class Pool { average, max, l2 };

struct PoolParams {
  Pool kind = Pool::average;
  k::PoolParams params;
};

void runPool(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<PoolParams>();
  const Widened none;
  const Floats x(step, frame, none, 0);
  FloatResult y(step, frame, 0, k::poolOutputShape(x.span(), p.params));
  switch (p.kind) {
    case Pool::average: k::avgPool(x.data(), x.span(), y.data(), p.params); break;
    case Pool::max: k::maxPool(x.data(), x.span(), y.data(), p.params); break;
    case Pool::l2: k::l2Pool(x.data(), x.span(), y.data(), p.params); break;
  }
  y.finish();
}

template <Pool Kind>
void preparePool(Prep& prep) {
  prep.require(0);
  prep.require(1);
  requireFloats(prep, {0});
  auto& p = prep.make<PoolParams>();
  p.kind = Kind;
  p.params.kernelSizes = smallShape(prep.intsParam(1));
  if (prep.has(2)) p.params.strides = smallShape(prep.intsParam(2));
  p.params.padType = padType(prep, 3);
  if (prep.has(4)) p.params.pad = smallShape(prep.intsParam(4));
  if constexpr (Kind == Pool::average) {
    p.params.excludePaddingFromAverage = prep.boolParam(5, false);
    p.params.ceilMode = prep.boolParam(6, false);
  } else {
    p.params.ceilMode = prep.boolParam(5, false);
  }
  prep.kernel = &runPool;
}

// ---- attention ----

void runAttention(const Step& step, Frame& frame) {
  const Widened none;
  const Floats q(step, frame, none, 0), key(step, frame, none, 1), value(step, frame, none, 2);
  k::AttentionMask mask;
  std::vector<float> additive;
  if (const TensorValue* m = frame.optional(step, 3)) {
    mask.shape = m->shape.span();
    if (m->type == ElementType::boolean) {
      mask.kind = k::MaskKind::boolean;
      mask.data = m->data;
    } else {
      mask.kind = k::MaskKind::additive;
      if (m->type == ElementType::fp32) {
        mask.data = m->data;
      } else {
        additive = loadAll(*m);
        mask.data = additive.data();
      }
    }
  }
  std::vector<std::int64_t> shape = q.shape().vector();
  if (!shape.empty() && value.shape().size() > 0) shape.back() = value.shape()[value.shape().size() - 1];
  FloatResult out(step, frame, 0, shape);
  std::vector<float> workspace(k::attentionWorkspaceSize(q.span(), key.span(), value.span()));
  k::scaledDotProductAttention(q.data(), q.span(), key.data(), key.span(), value.data(), value.span(), mask, out.data(),
                               {workspace.data(), workspace.size()});
  out.finish();
}

void prepareAttention(Prep& prep) {
  for (int p = 0; p < 3; ++p) prep.require(p);
  requireFloats(prep, {0, 1, 2});
  if (prep.has(3)) prep.requireType(3, {ElementType::boolean, ElementType::fp16, ElementType::fp32});
  prep.kernel = &runAttention;
}

// ---- recurrent layers ----

k::RecurrentActivation recurrentActivation(const Prep& prep, int parameter, const char* fallback) {
  const std::string name = upper(prep.stringParam(parameter, fallback));
  using Kind = k::RecurrentActivation::Kind;
  if (name == "SIGMOID") return k::makeRecurrentActivation(Kind::sigmoid);
  if (name == "TANH") return k::makeRecurrentActivation(Kind::tanh);
  if (name == "RELU") return k::makeRecurrentActivation(Kind::relu);
  if (name == "SCALED_TANH") return k::makeRecurrentActivation(Kind::scaledTanh);
  if (name == "SIGMOID_HARD") return k::makeRecurrentActivation(Kind::sigmoidHard);
  if (name == "LINEAR") return k::makeRecurrentActivation(Kind::linear);
  prep.unsupported("activation '" + name + "'");
}

k::Direction direction(const Prep& prep, int parameter) {
  const std::string name = prep.stringParam(parameter, "forward");
  if (name == "forward") return k::Direction::forward;
  if (name == "reverse") return k::Direction::reverse;
  if (name == "bidirectional") return k::Direction::bidirectional;
  prep.unsupported("direction '" + name + "'");
}

struct RecurrentParams {
  Widened widened;
  k::LstmParams lstm;
  k::GruParams gru;
  k::RnnParams rnn;
};

// The recurrent outputs: the sequence (or last step) and the final states.
std::vector<std::int64_t> sequenceShape(const Dims& x, std::int64_t hidden, bool bidirectional, bool sequence) {
  if (x.size() != 3) throw KernelFault("x must be [sequence, batch, input], got " + dimsText(x));
  return {sequence ? x[0] : 1, x[1], hidden * (bidirectional ? 2 : 1)};
}

std::int64_t hiddenSize(const Floats& hiddenWeights) {
  if (hiddenWeights.shape().size() != 2) throw KernelFault("weight_hh must be a matrix");
  return hiddenWeights.shape()[1];
}

void runLstm(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<RecurrentParams>();
  const auto& w = p.widened;
  const Floats x(step, frame, w, 0), h0(step, frame, w, 1), c0(step, frame, w, 2), wi(step, frame, w, 3),
      wh(step, frame, w, 4), b(step, frame, w, 5), peephole(step, frame, w, 6), wiBack(step, frame, w, 7),
      whBack(step, frame, w, 8), bBack(step, frame, w, 9), peepholeBack(step, frame, w, 10);
  const std::int64_t hidden = hiddenSize(wh);
  const bool both = p.lstm.direction == k::Direction::bidirectional;
  if (both && (!wiBack.present() || !whBack.present())) throw KernelFault("bidirectional without backward weights");
  const auto batchStates = std::vector<std::int64_t>{x.shape().size() == 3 ? x.shape()[1] : 0, hidden * (both ? 2 : 1)};
  for (const Floats* s : {&h0, &c0}) {
    if (s->present() && checkedCount(s->shape().span()) != batchStates[0] * batchStates[1]) {
      throw KernelFault("an initial state of shape " + dimsText(s->shape()));
    }
  }
  FloatResult out(step, frame, 0, sequenceShape(x.shape(), hidden, both, p.lstm.outputSequence));
  FloatResult finalH(step, frame, 1, batchStates);
  FloatResult finalC(step, frame, 2, batchStates);
  std::vector<float> workspace(k::lstmWorkspaceSize(x.span(), hidden));
  k::lstm(x.data(), x.span(), hidden, h0.data(), c0.data(), {wi.data(), wh.data(), b.data(), peephole.data()},
          {wiBack.data(), whBack.data(), bBack.data(), peepholeBack.data()}, p.lstm, out.data(), finalH.data(),
          finalC.data(), {workspace.data(), workspace.size()});
  out.finish();
  finalH.finish();
  finalC.finish();
}

void prepareLstm(Prep& prep) {
  for (const int q : {0, 1, 2, 3, 4}) prep.require(q);
  prep.requireOutputs(3, 3);
  requireFloats(prep, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  auto& p = prep.make<RecurrentParams>();
  p.lstm.direction = direction(prep, 11);
  p.lstm.outputSequence = prep.boolParam(12, false);
  p.lstm.recurrentActivation = recurrentActivation(prep, 13, "sigmoid");
  p.lstm.cellActivation = recurrentActivation(prep, 14, "tanh");
  p.lstm.activation = recurrentActivation(prep, 15, "tanh");
  if (prep.has(16)) p.lstm.clip = static_cast<float>(prep.floatParam(16, 0));
  widenConstants(prep, p.widened, {3, 4, 5, 6, 7, 8, 9, 10});
  prep.kernel = &runLstm;
}

void runGru(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<RecurrentParams>();
  const auto& w = p.widened;
  const Floats x(step, frame, w, 0), h0(step, frame, w, 1), wi(step, frame, w, 2), wh(step, frame, w, 3),
      b(step, frame, w, 4), inputBias(step, frame, w, 10);
  const std::int64_t hidden = hiddenSize(wh);
  if (p.gru.direction == k::Direction::bidirectional) throw KernelFault("a bidirectional gru");
  const auto states = std::vector<std::int64_t>{x.shape().size() == 3 ? x.shape()[1] : 0, hidden};
  if (h0.present() && checkedCount(h0.shape().span()) != states[0] * states[1]) {
    throw KernelFault("an initial state of shape " + dimsText(h0.shape()));
  }
  FloatResult out(step, frame, 0, sequenceShape(x.shape(), hidden, false, p.gru.outputSequence));
  FloatResult finalH(step, frame, 1, states);
  std::vector<float> workspace(k::gruWorkspaceSize(x.span(), hidden));
  k::gru(x.data(), x.span(), hidden, h0.data(), {wi.data(), wh.data(), b.data(), inputBias.data()}, {}, p.gru,
         out.data(), finalH.data(), {workspace.data(), workspace.size()});
  out.finish();
  finalH.finish();
}

void prepareGru(Prep& prep) {
  for (const int q : {0, 1, 2, 3}) prep.require(q);
  prep.requireOutputs(2, 2);
  requireFloats(prep, {0, 1, 2, 3, 4, 10});
  auto& p = prep.make<RecurrentParams>();
  p.gru.direction = direction(prep, 5);
  if (p.gru.direction == k::Direction::bidirectional) prep.unsupported("direction 'bidirectional'");
  p.gru.outputSequence = prep.boolParam(6, false);
  p.gru.recurrentActivation = recurrentActivation(prep, 7, "sigmoid");
  p.gru.activation = recurrentActivation(prep, 8, "tanh");
  p.gru.resetAfter = prep.boolParam(9, false);
  widenConstants(prep, p.widened, {2, 3, 4, 10});
  prep.kernel = &runGru;
}

void runRnn(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<RecurrentParams>();
  const auto& w = p.widened;
  const Floats x(step, frame, w, 0), h0(step, frame, w, 1), wi(step, frame, w, 2), wh(step, frame, w, 3),
      b(step, frame, w, 4);
  const std::int64_t hidden = hiddenSize(wh);
  if (p.rnn.direction == k::Direction::bidirectional) throw KernelFault("a bidirectional rnn");
  const auto states = std::vector<std::int64_t>{x.shape().size() == 3 ? x.shape()[1] : 0, hidden};
  if (h0.present() && checkedCount(h0.shape().span()) != states[0] * states[1]) {
    throw KernelFault("an initial state of shape " + dimsText(h0.shape()));
  }
  FloatResult out(step, frame, 0, sequenceShape(x.shape(), hidden, false, p.rnn.outputSequence));
  FloatResult finalH(step, frame, 1, states);
  std::vector<float> workspace(k::rnnWorkspaceSize(x.span(), hidden));
  k::rnn(x.data(), x.span(), hidden, h0.data(), {wi.data(), wh.data(), b.data()}, {}, p.rnn, out.data(),
         finalH.data(), {workspace.data(), workspace.size()});
  out.finish();
  finalH.finish();
}

void prepareRnn(Prep& prep) {
  for (const int q : {0, 1, 2, 3}) prep.require(q);
  prep.requireOutputs(2, 2);
  requireFloats(prep, {0, 1, 2, 3, 4});
  auto& p = prep.make<RecurrentParams>();
  p.rnn.direction = direction(prep, 5);
  if (p.rnn.direction == k::Direction::bidirectional) prep.unsupported("direction 'bidirectional'");
  p.rnn.outputSequence = prep.boolParam(6, false);
  p.rnn.activation = recurrentActivation(prep, 7, "tanh");
  widenConstants(prep, p.widened, {2, 3, 4});
  prep.kernel = &runRnn;
}

// ---- resampling and cropping ----

enum class Resample { resize, bilinear, nearest, upsampleBilinear, upsampleNearest, crop, cropResize };

struct ResampleParams {
  Resample kind = Resample::resize;
  k::Interpolation interpolation = k::Interpolation::linear;
  k::SamplingMode mode = k::SamplingMode::defaultMode;
  std::int64_t resizedDims = 2;
  std::int64_t height = 1, width = 1;
  float scaleHeight = 1, scaleWidth = 1;
  bool alignCorners = false;
  std::array<std::int64_t, 4> crop{};  // top, bottom, left, right
  k::CropResizeParams cropResize;
};

void runResample(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<ResampleParams>();
  const Widened none;
  const Floats x(step, frame, none, 0);
  if (x.shape().size() < 2) throw KernelFault("x needs height and width dimensions");
  switch (p.kind) {
    case Resample::resize: {
      std::vector<std::int64_t> target = toInts(frame.in(step, 1));
      const auto keep = static_cast<std::size_t>(p.resizedDims);
      if (target.size() > keep) target.erase(target.begin(), target.end() - static_cast<std::ptrdiff_t>(keep));
      if (target.empty() || target.size() > 2) throw KernelFault("resize of " + std::to_string(target.size()) + " dimensions");
      FloatResult y(step, frame, 0, k::resizeOutputShape(x.span(), target));
      k::resize(x.data(), x.span(), target, p.interpolation, p.mode, y.data());
      y.finish();
      return;
    }
    case Resample::bilinear:
    case Resample::nearest: {
      std::vector<std::int64_t> shape = x.shape().vector();
      shape[shape.size() - 2] = p.height;
      shape[shape.size() - 1] = p.width;
      FloatResult y(step, frame, 0, shape);
      if (p.kind == Resample::bilinear) {
        k::resizeBilinear(x.data(), x.span(), p.height, p.width, p.mode, y.data());
      } else {
        k::resizeNearestNeighbor(x.data(), x.span(), p.height, p.width, y.data());
      }
      y.finish();
      return;
    }
    case Resample::upsampleBilinear:
    case Resample::upsampleNearest: {
      FloatResult y(step, frame, 0, k::upsampleOutputShape(x.span(), p.scaleHeight, p.scaleWidth));
      if (p.kind == Resample::upsampleBilinear) {
        k::upsampleBilinear(x.data(), x.span(), p.scaleHeight, p.scaleWidth, p.alignCorners, y.data());
      } else {
        k::upsampleNearestNeighbor(x.data(), x.span(), p.scaleHeight, p.scaleWidth, y.data());
      }
      y.finish();
      return;
    }
    case Resample::crop: {
      FloatResult y(step, frame, 0, k::cropOutputShape(x.span(), p.crop[0], p.crop[1], p.crop[2], p.crop[3]));
      k::crop(x.data(), x.span(), p.crop[0], p.crop[1], p.crop[2], p.crop[3], y.data());
      y.finish();
      return;
    }
    case Resample::cropResize: {
      const Floats roi(step, frame, none, 1);
      FloatResult y(step, frame, 0, k::cropResizeOutputShape(x.span(), roi.span(), p.cropResize));
      k::cropResize(x.data(), x.span(), roi.data(), roi.span(), p.cropResize, y.data());
      y.finish();
      return;
    }
  }
}

template <Resample Kind>
void prepareResample(Prep& prep) {
  prep.require(0);
  requireFloats(prep, {0});
  auto& p = prep.make<ResampleParams>();
  p.kind = Kind;
  if constexpr (Kind == Resample::resize) {
    prep.require(1);
    p.resizedDims = prep.intParam(2, 2);
    const std::string interpolation = upper(prep.stringParam(3, "LINEAR"));
    if (interpolation == "LINEAR") {
      p.interpolation = k::Interpolation::linear;
    } else if (interpolation == "NEAREST_NEIGHBOR") {
      p.interpolation = k::Interpolation::nearestNeighbor;
    } else {
      prep.unsupported("interpolation_mode '" + interpolation + "'");
    }
    p.mode = samplingMode(prep, 4);
  } else if constexpr (Kind == Resample::bilinear || Kind == Resample::nearest) {
    p.height = prep.intParam(1, 1);
    p.width = prep.intParam(2, 1);
    if (Kind == Resample::bilinear) p.mode = samplingMode(prep, 3);
  } else if constexpr (Kind == Resample::upsampleBilinear || Kind == Resample::upsampleNearest) {
    p.scaleHeight = static_cast<float>(prep.floatParam(1, 1));
    p.scaleWidth = static_cast<float>(prep.floatParam(2, 1));
    if (Kind == Resample::upsampleBilinear) {
      p.alignCorners = prep.boolParam(3, true);
      const bool halfPixel = prep.boolParam(4, !p.alignCorners);
      if (!p.alignCorners && !halfPixel) prep.unsupported("neither align_corners nor half_pixel_centers");
      if (p.alignCorners && halfPixel) prep.invalid("align_corners and half_pixel_centers are both set");
    }
  } else if constexpr (Kind == Resample::crop) {
    const auto heights = prep.intsParam(1), widths = prep.intsParam(2);
    if (heights.size() != 2 || widths.size() != 2) prep.invalid("crop_height and crop_width need two values each");
    p.crop = {heights[0], heights[1], widths[0], widths[1]};
  } else {
    prep.require(1);
    requireFloats(prep, {1});
    auto& c = p.cropResize;
    c.targetHeight = prep.intParam(2, 1);
    c.targetWidth = prep.intParam(3, 1);
    c.normalizedCoordinates = prep.boolParam(4, false);
    c.spatialScale = static_cast<float>(prep.floatParam(5, 1));
    const std::string box = upper(prep.stringParam(6, "CORNERS_HEIGHT_FIRST"));
    if (box == "CORNERS_HEIGHT_FIRST") {
      c.boxCoordinateMode = k::BoxCoordinateMode::cornersHeightFirst;
    } else if (box == "CORNERS_WIDTH_FIRST") {
      c.boxCoordinateMode = k::BoxCoordinateMode::cornersWidthFirst;
    } else if (box == "CENTER_SIZE_HEIGHT_FIRST") {
      c.boxCoordinateMode = k::BoxCoordinateMode::centerSizeHeightFirst;
    } else if (box == "CENTER_SIZE_WIDTH_FIRST") {
      c.boxCoordinateMode = k::BoxCoordinateMode::centerSizeWidthFirst;
    } else {
      prep.unsupported("box_coordinate_mode '" + box + "'");
    }
    c.samplingMode = samplingMode(prep, 7);
    c.padValue = static_cast<float>(prep.floatParam(8, 0));
  }
  prep.kernel = &runResample;
}

}  // namespace

void addLayerOperations(std::vector<OpDef>& defs) {
  defs.push_back({"linear", {"x", "weight", "bias"}, &prepareLinear});
  defs.back().fuse = &fuseLinear;
  defs.back().readTransposed = &linearReadsTransposed;
  defs.push_back({"matmul", {"x", "y", "transpose_x", "transpose_y"}, &prepareMatmul});
  defs.back().fuse = &fuseMatmul;
  defs.back().readTransposed = &matmulReadsTransposed;
  defs.push_back({"einsum", {"values", "equation"}, &prepareEinsum});
  defs.push_back({"conv", {"x", "weight", "bias", "strides", "pad_type", "pad", "dilations", "groups"}, &prepareConv});
  defs.back().readTransposed = &convReadsTransposed;
  defs.back().fuse = &fuseConv;
  defs.push_back({"conv_transpose",
                  {"x", "weight", "bias", "pad", "output_shape", "pad_type", "strides", "dilations", "groups"},
                  &prepareConvTranspose});
  defs.push_back({"batch_norm", {"x", "mean", "variance", "gamma", "beta", "epsilon"}, &prepareBatchNorm});
  defs.push_back({"instance_norm", {"x", "gamma", "beta", "epsilon"}, &prepareInstanceNorm});
  defs.push_back({"layer_norm", {"x", "axes", "gamma", "beta", "epsilon"}, &prepareLayerNorm});
  defs.push_back({"l2_norm", {"x", "axes", "epsilon"}, &prepareL2Norm});
  defs.push_back({"local_response_norm", {"x", "size", "alpha", "beta", "k"}, &prepareLocalResponseNorm});
  defs.push_back({"avg_pool",
                  {"x", "kernel_sizes", "strides", "pad_type", "pad", "exclude_padding_from_average", "ceil_mode"},
                  &preparePool<Pool::average>});
  defs.push_back({"max_pool", {"x", "kernel_sizes", "strides", "pad_type", "pad", "ceil_mode"},
                  &preparePool<Pool::max>});
  defs.push_back({"l2_pool", {"x", "kernel_sizes", "strides", "pad_type", "pad", "ceil_mode"},
                  &preparePool<Pool::l2>});
  defs.push_back({"scaled_dot_product_attention", {"query", "key", "value", "attn_mask"}, &prepareAttention});
  defs.push_back({"lstm",
                  {"x", "initial_h", "initial_c", "weight_ih", "weight_hh", "bias", "peephole", "weight_ih_back",
                   "weight_hh_back", "bias_back", "peephole_back", "direction", "output_sequence",
                   "recurrent_activation", "cell_activation", "activation", "clip"},
                  &prepareLstm});
  defs.push_back({"gru",
                  {"x", "initial_h", "weight_ih", "weight_hh", "bias", "direction", "output_sequence",
                   "recurrent_activation", "activation", "reset_after", "input_bias"},
                  &prepareGru});
  defs.push_back({"rnn",
                  {"x", "initial_h", "weight_ih", "weight_hh", "bias", "direction", "output_sequence", "activation"},
                  &prepareRnn});
  defs.push_back({"resize", {"x", "shape", "resized_dims", "interpolation_mode", "sampling_mode"},
                  &prepareResample<Resample::resize>});
  defs.push_back({"resize_bilinear", {"x", "target_size_height", "target_size_width", "sampling_mode"},
                  &prepareResample<Resample::bilinear>});
  defs.push_back({"resize_nearest_neighbor", {"x", "target_size_height", "target_size_width"},
                  &prepareResample<Resample::nearest>});
  defs.push_back({"upsample_bilinear",
                  {"x", "scale_factor_height", "scale_factor_width", "align_corners", "half_pixel_centers"},
                  &prepareResample<Resample::upsampleBilinear>});
  defs.push_back({"upsample_nearest_neighbor", {"x", "scale_factor_height", "scale_factor_width"},
                  &prepareResample<Resample::upsampleNearest>});
  defs.push_back({"crop", {"x", "crop_height", "crop_width"}, &prepareResample<Resample::crop>});
  defs.push_back({"crop_resize",
                  {"x", "roi", "target_height", "target_width", "normalized_coordinates", "spatial_scale",
                   "box_coordinate_mode", "sampling_mode", "pad_value"},
                  &prepareResample<Resample::cropResize>});
}

}  // namespace platform::ml::program
