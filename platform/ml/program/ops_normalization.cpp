// Normalisation layers (batch, instance, layer, L2 and local response) and
// scaled dot-product attention, bound to the kernels of normalization.cpp
// and attention.cpp.
#include <algorithm>
#include <optional>

#include "platform/ml/kernels/attention.h"
#include "platform/ml/kernels/normalization.h"
#include "platform/ml/program/layer_support.h"

namespace platform::ml::program {

namespace {

using namespace detail;
namespace k = kernels;

struct NormParams {
  Widened widened;
  float epsilon = 1e-5f;
  std::vector<std::int64_t> axes;
  bool allAxes = false;
  k::LocalResponseNormParams lrn;
};

// The statistics the kernels read: one value per channel of x [N, C, *].
void checkPerChannel(const ParameterShapes& shapes, std::initializer_list<int> parameters) {
  const auto x = shapes.shape(0);
  if (!x || x->size() < 2) return;  // refused when the step runs
  for (const int p : parameters) shapes.requireCount(p, (*x)[1]);
}

// gamma and beta of layer_norm: the extents of x at the normalised axes.
// None when they are not known yet (at load) or the axes do not fit x
// (refused when the step runs).
std::optional<std::int64_t> normalizedCount(const Dims& x, const NormParams& p) {
  const auto rank = static_cast<std::int64_t>(x.size());
  std::int64_t count = 1;
  for (std::int64_t d = 0; d < rank; ++d) {
    const bool taken = p.allAxes || std::ranges::any_of(p.axes, [&](std::int64_t a) { return a == d || a + rank == d; });
    if (taken && __builtin_mul_overflow(count, x[static_cast<std::size_t>(d)], &count)) return std::nullopt;
  }
  for (const std::int64_t a : p.axes) {
    if (a < -rank || a >= rank) return std::nullopt;
  }
  return count;
}

void checkLayerNormShapes(const ParameterShapes& shapes, const NormParams& p) {
  const auto x = shapes.shape(0);
  if (!x) return;
  if (const auto count = normalizedCount(*x, p)) {
    shapes.requireCount(2, *count);
    shapes.requireCount(3, *count);
  }
}

void runBatchNorm(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<NormParams>();
  const Floats x(step, frame, p.widened, 0), mean(step, frame, p.widened, 1), variance(step, frame, p.widened, 2),
      gamma(step, frame, p.widened, 3), beta(step, frame, p.widened, 4);
  if (x.shape().size() < 2) throw KernelFault("x needs a channel dimension");
  checkPerChannel(ParameterShapes(step, frame), {1, 2, 3, 4});
  FloatResult y(step, frame, 0, x.shape().vector());
  k::batchNorm(x.data(), x.span(), mean.data(), variance.data(), gamma.data(), beta.data(), p.epsilon, y.data());
  y.finish();
}

void runInstanceNorm(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<NormParams>();
  const Floats x(step, frame, p.widened, 0), gamma(step, frame, p.widened, 1), beta(step, frame, p.widened, 2);
  if (x.shape().size() < 2) throw KernelFault("x needs a channel dimension");
  checkPerChannel(ParameterShapes(step, frame), {1, 2});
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
  for (const auto a : axes) normalizeAxis(a, x.shape().size());
  checkLayerNormShapes(ParameterShapes(step, frame), p);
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
  checkPerChannel(ParameterShapes(prep), {1, 2, 3, 4});
  widenConstants(prep, p.widened, {1, 2, 3, 4});
  prep.kernel = &runBatchNorm;
}

void prepareInstanceNorm(Prep& prep) {
  prep.require(0);
  requireFloats(prep, {0, 1, 2});
  auto& p = prep.make<NormParams>();
  p.epsilon = static_cast<float>(prep.floatParam(3, 1e-5));
  checkPerChannel(ParameterShapes(prep), {1, 2});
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
  checkLayerNormShapes(ParameterShapes(prep), p);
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

}  // namespace

void addNormalizationOperations(std::vector<OpDef>& defs) {
  defs.push_back({"batch_norm", {"x", "mean", "variance", "gamma", "beta", "epsilon"}, &prepareBatchNorm});
  defs.push_back({"instance_norm", {"x", "gamma", "beta", "epsilon"}, &prepareInstanceNorm});
  defs.push_back({"layer_norm", {"x", "axes", "gamma", "beta", "epsilon"}, &prepareLayerNorm});
  defs.push_back({"l2_norm", {"x", "axes", "epsilon"}, &prepareL2Norm});
  defs.push_back({"local_response_norm", {"x", "size", "alpha", "beta", "k"}, &prepareLocalResponseNorm});
  defs.push_back({"scaled_dot_product_attention", {"query", "key", "value", "attn_mask"}, &prepareAttention});
}

}  // namespace platform::ml::program
