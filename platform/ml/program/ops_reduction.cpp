// Reductions over axes (keep_dims, every axis when none are given), argmax
// and argmin, and cumsum.
//
// The reduced axes are gathered to the end of a row (when they are not
// already), so each output element reduces one contiguous row. Floating
// reductions accumulate in double; over an empty row they give the
// identity of the operation (0 for sums, 1 for the product, -inf for max
// and the log sums, +inf for min, NaN for the mean).
#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/ml/program/kernel_support.h"

namespace platform::ml::program {

namespace {

using namespace detail;

enum class Reduce { sum, mean, prod, max, min, l1, l2, logSum, logSumExp, sumSquare, argmax, argmin };

struct ReduceParams {
  Reduce kind = Reduce::sum;
  bool allAxes = true;
  std::vector<std::int64_t> axes;
  bool keepDims = false;
  bool integral = false;  // the int64 path
};

// The rows to reduce: x permuted so that the reduced axes come last.
struct Rows {
  Dims outShape;
  std::int64_t outer = 0;
  std::int64_t length = 0;  // elements per row
  Dims permuted;            // x's shape in the permuted order
  Strides permutedStrides{};
  bool identity = true;
};

Rows planRows(const TensorValue& x, const ReduceParams& p) {
  const std::size_t rank = x.rank();
  std::array<bool, kMaxRank> reduced{};
  if (p.allAxes) {
    reduced.fill(true);
  } else {
    for (const auto a : p.axes) reduced[static_cast<std::size_t>(normalizeAxis(a, std::max<std::size_t>(rank, 1)))] = true;
  }
  Rows r;
  const Strides dense = denseStrides(x.shape);
  std::array<std::size_t, kMaxRank> order{};
  std::size_t n = 0;
  r.outer = 1;
  r.length = 1;
  for (std::size_t d = 0; d < rank; ++d) {
    if (reduced[d]) {
      if (p.keepDims) r.outShape.push(1);
      continue;
    }
    r.outShape.push(x.shape[d]);
    order[n++] = d;
    r.outer *= x.shape[d];
  }
  for (std::size_t d = 0; d < rank; ++d) {
    if (!reduced[d]) continue;
    order[n++] = d;
    r.length *= x.shape[d];
  }
  for (std::size_t i = 0; i < rank; ++i) {
    r.permuted.push(x.shape[order[i]]);
    r.permutedStrides[i] = dense[order[i]];
    r.identity = r.identity && order[i] == i;
  }
  return r;
}

double reduceRow(Reduce kind, const float* v, std::int64_t n) {
  switch (kind) {
    case Reduce::sum:
    case Reduce::mean: {
      double s = 0;
      for (std::int64_t i = 0; i < n; ++i) s += v[i];
      return kind == Reduce::mean ? (n == 0 ? std::numeric_limits<double>::quiet_NaN() : s / static_cast<double>(n))
                                  : s;
    }
    case Reduce::prod: {
      double s = 1;
      for (std::int64_t i = 0; i < n; ++i) s *= v[i];
      return s;
    }
    case Reduce::max:
    case Reduce::min: {
      double m = kind == Reduce::max ? -std::numeric_limits<double>::infinity()
                                     : std::numeric_limits<double>::infinity();
      for (std::int64_t i = 0; i < n; ++i) {
        if (v[i] != v[i]) return v[i];
        m = kind == Reduce::max ? std::max<double>(m, v[i]) : std::min<double>(m, v[i]);
      }
      return m;
    }
    case Reduce::l1: {
      double s = 0;
      for (std::int64_t i = 0; i < n; ++i) s += std::fabs(v[i]);
      return s;
    }
    case Reduce::l2:
    case Reduce::sumSquare: {
      double s = 0;
      for (std::int64_t i = 0; i < n; ++i) s += static_cast<double>(v[i]) * v[i];
      return kind == Reduce::l2 ? std::sqrt(s) : s;
    }
    case Reduce::logSum: {
      double s = 0;
      for (std::int64_t i = 0; i < n; ++i) s += v[i];
      return std::log(s);
    }
    case Reduce::logSumExp: {
      double m = -std::numeric_limits<double>::infinity();
      for (std::int64_t i = 0; i < n; ++i) m = std::max<double>(m, v[i]);
      if (!std::isfinite(m)) return m;
      double s = 0;
      for (std::int64_t i = 0; i < n; ++i) s += std::exp(v[i] - m);
      return m + std::log(s);
    }
    default: return 0;
  }
}

std::int64_t reduceIntRow(Reduce kind, const std::int64_t* v, std::int64_t n) {
  switch (kind) {
    case Reduce::sum: {
      std::uint64_t s = 0;
      for (std::int64_t i = 0; i < n; ++i) s += static_cast<std::uint64_t>(v[i]);
      return static_cast<std::int64_t>(s);
    }
    case Reduce::prod: {
      std::uint64_t s = 1;
      for (std::int64_t i = 0; i < n; ++i) s *= static_cast<std::uint64_t>(v[i]);
      return static_cast<std::int64_t>(s);
    }
    case Reduce::max: {
      std::int64_t m = std::numeric_limits<std::int64_t>::min();
      for (std::int64_t i = 0; i < n; ++i) m = std::max(m, v[i]);
      return m;
    }
    default: {
      std::int64_t m = std::numeric_limits<std::int64_t>::max();
      for (std::int64_t i = 0; i < n; ++i) m = std::min(m, v[i]);
      return m;
    }
  }
}

template <class V>
std::int64_t argRow(bool isMax, const V* v, std::int64_t n) {
  std::int64_t best = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if constexpr (std::is_floating_point_v<V>) {
      if (v[i] != v[i]) return i;  // the first NaN, as numpy
    }
    if (isMax ? v[i] > v[best] : v[i] < v[best]) best = i;
  }
  return best;
}

void runReduce(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<ReduceParams>();
  const TensorValue& x = frame.in(step, 0);
  Rows rows = planRows(x, p);
  const bool arg = p.kind == Reduce::argmax || p.kind == Reduce::argmin;
  if (arg && rows.length == 0 && rows.outer > 0) throw KernelFault("arg reduction over an empty axis");
  TensorValue& y = frame.out(step, 0, rows.outShape);
  if (rows.outer == 0) return;

  // Rows of x, contiguous.
  TensorValue source = x;
  if (!rows.identity) {
    source = TensorValue::allocate(x.type, rows.permuted);
    gatherStrided(x.data, 0, rows.permutedStrides, rows.permuted, source.data, x.elementSize());
  }
  if (p.integral || (arg && !isFloatType(x.type))) {
    std::vector<std::int64_t> values(static_cast<std::size_t>(source.count));
    if (source.count > 0) intLoader(source.type)(source.data, 0, 1, values.size(), values.data());
    std::vector<std::int64_t> out(static_cast<std::size_t>(rows.outer));
    for (std::int64_t o = 0; o < rows.outer; ++o) {
      const std::int64_t* row = values.data() + o * rows.length;
      out[static_cast<std::size_t>(o)] = arg ? argRow(p.kind == Reduce::argmax, row, rows.length)
                                             : reduceIntRow(p.kind, row, rows.length);
    }
    intStorer(y.type)(out.data(), y.data, 0, out.size());
    return;
  }
  const FloatView values(source);
  if (arg) {
    std::vector<std::int64_t> out(static_cast<std::size_t>(rows.outer));
    for (std::int64_t o = 0; o < rows.outer; ++o) {
      out[static_cast<std::size_t>(o)] = argRow(p.kind == Reduce::argmax, values.data() + o * rows.length, rows.length);
    }
    intStorer(y.type)(out.data(), y.data, 0, out.size());
    return;
  }
  std::vector<float> out(static_cast<std::size_t>(rows.outer));
  for (std::int64_t o = 0; o < rows.outer; ++o) {
    out[static_cast<std::size_t>(o)] = static_cast<float>(reduceRow(p.kind, values.data() + o * rows.length, rows.length));
  }
  storeAll(out.data(), y);
}

template <Reduce K>
void prepareReduce(Prep& prep) {
  prep.require(0);
  prep.requireOutputs(1, 1);
  const ElementType t = prep.type(0);
  if (!isNumeric(t) || !isNumeric(prep.outputType(0))) prep.unsupported(std::string(toString(t)) + " 'x'");
  auto& p = prep.make<ReduceParams>();
  p.kind = K;
  if constexpr (K == Reduce::argmax || K == Reduce::argmin) {
    p.allAxes = false;
    p.axes = {prep.intParam(1, -1)};
  } else {
    if (prep.has(1)) {
      p.allAxes = false;
      p.axes = prep.intsParam(1);
    }
    p.integral = !isFloatType(t) && !isFloatType(prep.outputType(0)) &&
                 (K == Reduce::sum || K == Reduce::prod || K == Reduce::max || K == Reduce::min);
  }
  p.keepDims = prep.boolParam(2, false);
  prep.kernel = &runReduce;
}

// ---- cumsum ----

struct CumsumParams {
  std::int64_t axis = 0;
  bool exclusive = false;
  bool reverse = false;
};

template <class V, class Load, class Store>
void scan(const TensorValue& x, TensorValue& y, const CumsumParams& p, Load load, Store store) {
  const std::int64_t axis = normalizeAxis(p.axis, std::max<std::size_t>(x.rank(), 1));
  if (x.count == 0) return;
  const std::int64_t n = x.rank() == 0 ? 1 : x.shape[static_cast<std::size_t>(axis)];
  std::int64_t inner = 1;
  for (std::size_t d = static_cast<std::size_t>(axis) + 1; d < x.rank(); ++d) inner *= x.shape[d];
  const std::int64_t outer = x.count / (n * inner);
  std::vector<V> in(static_cast<std::size_t>(x.count)), out(in.size());
  load(x.data, 0, 1, in.size(), in.data());
  for (std::int64_t o = 0; o < outer; ++o) {
    for (std::int64_t i = 0; i < inner; ++i) {
      V sum{};
      for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t j = p.reverse ? n - 1 - k : k;
        const std::size_t at = static_cast<std::size_t>((o * n + j) * inner + i);
        if (p.exclusive) {
          out[at] = sum;
          sum = static_cast<V>(sum + in[at]);
        } else {
          sum = static_cast<V>(sum + in[at]);
          out[at] = sum;
        }
      }
    }
  }
  store(out.data(), y.data, 0, out.size());
}

void runCumsum(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<CumsumParams>();
  const TensorValue& x = frame.in(step, 0);
  TensorValue& y = frame.out(step, 0, x.shape);
  if (isFloatType(x.type) || isFloatType(y.type)) {
    scan<float>(x, y, p, floatLoader(x.type), floatStorer(y.type));
  } else {
    scan<std::int64_t>(x, y, p, intLoader(x.type), intStorer(y.type));
  }
}

void prepareCumsum(Prep& prep) {
  prep.require(0);
  if (!isNumeric(prep.type(0))) prep.unsupported(std::string(toString(prep.type(0))) + " 'x'");
  auto& p = prep.make<CumsumParams>();
  p.axis = prep.intParam(1, 0);
  p.exclusive = prep.boolParam(2, false);
  p.reverse = prep.boolParam(3, false);
  prep.kernel = &runCumsum;
}

}  // namespace

void addReductionOperations(std::vector<OpDef>& defs) {
  const std::vector<std::string_view> axes = {"x", "axes", "keep_dims"};
  const std::vector<std::string_view> axis = {"x", "axis", "keep_dims"};
  defs.push_back({"reduce_sum", axes, &prepareReduce<Reduce::sum>});
  defs.push_back({"reduce_mean", axes, &prepareReduce<Reduce::mean>});
  defs.push_back({"reduce_prod", axes, &prepareReduce<Reduce::prod>});
  defs.push_back({"reduce_max", axes, &prepareReduce<Reduce::max>});
  defs.push_back({"reduce_min", axes, &prepareReduce<Reduce::min>});
  defs.push_back({"reduce_l1_norm", axes, &prepareReduce<Reduce::l1>});
  defs.push_back({"reduce_l2_norm", axes, &prepareReduce<Reduce::l2>});
  defs.push_back({"reduce_log_sum", axes, &prepareReduce<Reduce::logSum>});
  defs.push_back({"reduce_log_sum_exp", axes, &prepareReduce<Reduce::logSumExp>});
  defs.push_back({"reduce_sum_square", axes, &prepareReduce<Reduce::sumSquare>});
  defs.push_back({"reduce_argmax", axis, &prepareReduce<Reduce::argmax>});
  defs.push_back({"reduce_argmin", axis, &prepareReduce<Reduce::argmin>});
  defs.push_back({"cumsum", {"x", "axis", "exclusive", "reverse"}, &prepareCumsum});
}

}  // namespace platform::ml::program
