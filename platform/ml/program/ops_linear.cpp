// Matrix products bound to the linear kernels: linear (x W^T + b), matmul
// with its transposes, and two-operand einsum. A transpose feeding x (or
// either matmul operand) is read in place, and a following bias add or
// activation is taken over, so neither is written out.
#include <array>
#include <optional>

#include "platform/ml/kernels/linear.h"
#include "platform/ml/program/layer_support.h"

namespace platform::ml::program {

namespace {

using namespace detail;
namespace k = kernels;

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
  // The weight is a constant fp16 matrix, read in place by the product
  // (widened a tile at a time) rather than held again as an fp32 copy.
  bool halfWeight = false;
};

// The bias the kernels read, its own or one taken over from an add after
// the layer: one value per row of weight [out, in] (a weight of another
// rank the kernels refuse).
void checkLinearShapes(const ParameterShapes& shapes, const Fused& fused) {
  const auto weight = shapes.shape(1);
  if (!weight || weight->size() != 2) return;
  const std::int64_t rows = (*weight)[0];
  shapes.require(2, dimsOf({rows}));
  if (!fused.bias.empty() && static_cast<std::int64_t>(fused.bias.size()) != rows) {
    throw KernelFault("a bias of " + std::to_string(fused.bias.size()) + " for weight " + dimsText(*weight));
  }
}

void runLinear(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<LinearParams>();
  checkLinearShapes(ParameterShapes(step, frame), p.fused);
  if (p.halfWeight && p.xPerm.empty()) {
    const Floats x(step, frame, p.widened, 0), b(step, frame, p.widened, 2);
    const float* bias = b.present() ? b.data() : (p.fused.bias.empty() ? nullptr : p.fused.bias.data());
    const TensorValue& w = frame.in(step, 1);
    FloatResult y(step, frame, 0, k::linearOutputShape(x.span(), w.shape.span()));
    k::linear(x.data(), x.span(), w.as<platform::dsp::HalfBits>(), w.shape.span(), bias, y.data(),
              p.fused.activation);
    y.finish();
    return;
  }
  const Floats x(step, frame, p.widened, 0), w(step, frame, p.widened, 1), b(step, frame, p.widened, 2);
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
  checkLinearShapes(ParameterShapes(prep), p.fused);
  const TensorValue* weight = prep.constant(1);
  p.halfWeight = weight != nullptr && weight->rank() == 2 && weight->type == ElementType::fp16;
  // Only a product reading x through a transpose needs the weight as fp32,
  // and widens it per call.
  if (!p.halfWeight) {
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

}  // namespace

void addLinearOperations(std::vector<OpDef>& defs) {
  defs.push_back({"linear", {"x", "weight", "bias"}, &prepareLinear});
  defs.back().fuse = &fuseLinear;
  defs.back().readTransposed = &linearReadsTransposed;
  defs.push_back({"matmul", {"x", "y", "transpose_x", "transpose_y"}, &prepareMatmul});
  defs.back().fuse = &fuseMatmul;
  defs.back().readTransposed = &matmulReadsTransposed;
  defs.push_back({"einsum", {"values", "equation"}, &prepareEinsum});
}

}  // namespace platform::ml::program
