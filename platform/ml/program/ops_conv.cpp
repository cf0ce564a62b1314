// Convolution, transposed convolution and pooling, bound to the kernels of
// conv.cpp and pooling.cpp. A 1x1 convolution runs as one matrix product
// per image, reading a constant fp16 weight in place; a batch_norm with constant
// statistics after a constant-weight convolution is folded into its weights.
#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/ml/kernels/conv.h"
#include "platform/ml/kernels/pooling.h"
#include "platform/ml/program/layer_support.h"

namespace platform::ml::program {

namespace {

using namespace detail;
namespace k = kernels;

struct ConvParams {
  Widened widened;
  k::ConvParams params;
  Fused fused;
  // Set when x is read through a transpose from channels last ([N, *spatial,
  // C] stored) to channels first.
  bool xChannelsLast = false;
  bool oneByOne = false;  // the weight is known at load with a 1x1 kernel
  // A constant fp16 1x1 weight of one group, read in place by the product
  // rather than held again as an fp32 copy.
  bool halfPointwise = false;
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

// The bias the kernels read: one value per output channel, weight
// [C_out, C_in / groups, *kernel].
void checkConvShapes(const ParameterShapes& shapes) {
  const auto weight = shapes.shape(1);
  if (weight && !weight->empty()) shapes.requireCount(2, (*weight)[0]);
}

void runConv(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<ConvParams>();
  checkConvShapes(ParameterShapes(step, frame));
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
  if (p.halfPointwise &&
      k::convPointwise(x.data(), logical.span(), p.xChannelsLast, frame.in(step, 1).as<platform::dsp::HalfBits>(),
                       wShape, bias, y.data(), p.params)) {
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
  checkConvShapes(ParameterShapes(prep));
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
  p.halfPointwise = p.oneByOne && pointwise(p.params) && weight->type == ElementType::fp16;
  widenConstants(prep, p.widened, p.halfPointwise ? std::initializer_list<int>{2} : std::initializer_list<int>{1, 2});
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
  // The folded weight is an fp32 copy of its own.
  p.widened.replace(1, w);
  p.halfPointwise = false;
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

// The bias the kernel reads: one value per output channel, weight
// [C_in, C_out / groups, *kernel].
void checkConvTransposeShapes(const ParameterShapes& shapes, std::int64_t groups) {
  const auto weight = shapes.shape(1);
  std::int64_t outChannels = 0;
  if (weight && weight->size() >= 2 && groups >= 1 && !__builtin_mul_overflow((*weight)[1], groups, &outChannels)) {
    shapes.requireCount(2, outChannels);
  }
}

void runConvTranspose(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<ConvTransposeParams>();
  checkConvTransposeShapes(ParameterShapes(step, frame), p.params.groups);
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
  checkConvTransposeShapes(ParameterShapes(prep), p.params.groups);
  widenConstants(prep, p.widened, {1, 2});
  prep.kernel = &runConvTranspose;
}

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
  // The window's parameters are constants: against an input whose shape is
  // known at load, a window the kernel refuses makes the program corrupt.
  if (const auto x = ParameterShapes(prep).shape(0)) {
    try {
      k::poolOutputShape(x->span(), p.params);
    } catch (const k::KernelError& error) {
      prep.invalid(error.what());
    }
  }
  prep.kernel = &runPool;
}

}  // namespace

void addConvolutionOperations(std::vector<OpDef>& defs) {
  defs.push_back({"conv", {"x", "weight", "bias", "strides", "pad_type", "pad", "dilations", "groups"}, &prepareConv});
  defs.back().readTransposed = &convReadsTransposed;
  defs.back().fuse = &fuseConv;
  defs.push_back({"conv_transpose",
                  {"x", "weight", "bias", "pad", "output_shape", "pad_type", "strides", "dilations", "groups"},
                  &prepareConvTranspose});
  defs.push_back({"avg_pool",
                  {"x", "kernel_sizes", "strides", "pad_type", "pad", "exclude_padding_from_average", "ceil_mode"},
                  &preparePool<Pool::average>});
  defs.push_back({"max_pool", {"x", "kernel_sizes", "strides", "pad_type", "pad", "ceil_mode"},
                  &preparePool<Pool::max>});
  defs.push_back({"l2_pool", {"x", "kernel_sizes", "strides", "pad_type", "pad", "ceil_mode"},
                  &preparePool<Pool::l2>});
}

}  // namespace platform::ml::program
