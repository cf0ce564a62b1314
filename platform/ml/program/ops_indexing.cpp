// Gather and scatter in their three forms, slice_update, one_hot, non_zero,
// topk and argsort.
//
// Indices may be negative (counted from the end, as numpy takes them); an
// index outside the dimension fails the prediction rather than reading or
// writing outside the tensor. Scatter applies repeated indices in order.
// Sorting is stable, and NaN sorts last in either direction.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/ml/program/kernel_support.h"

namespace platform::ml::program {

namespace {

using namespace detail;

std::vector<std::int64_t> loadIndices(const TensorValue& v) {
  if (!isIntType(v.type)) throw KernelFault("indices must be integers, got " + std::string(toString(v.type)));
  std::vector<std::int64_t> out(static_cast<std::size_t>(v.count));
  if (v.count > 0) intLoader(v.type)(v.data, 0, 1, out.size(), out.data());
  return out;
}

std::int64_t wrapIndex(std::int64_t index, std::int64_t size) {
  const std::int64_t i = index < 0 ? index + size : index;
  if (i < 0 || i >= size) {
    throw KernelFault("index " + std::to_string(index) + " is out of range for a dimension of " + std::to_string(size));
  }
  return i;
}

std::int64_t product(const Dims& d, std::size_t from, std::size_t to) {
  std::int64_t n = 1;
  for (std::size_t i = from; i < to; ++i) n *= d[i];
  return n;
}

void requireIndices(const Prep& prep, int parameter) {
  prep.require(parameter);
  if (!isIntType(prep.type(parameter))) {
    prep.unsupported(std::string(toString(prep.type(parameter))) + " '" + prep.parameterName(parameter) + "'");
  }
}

void requireDataType(const Prep& prep, int parameter) {
  prep.require(parameter);
  if (prep.type(parameter) != prep.outputType(0) || !isNumeric(prep.type(parameter))) {
    prep.unsupported(std::string(toString(prep.type(parameter))) + " '" + prep.parameterName(parameter) + "'");
  }
}

// ---- gathers ----

struct GatherParams {
  std::int64_t axis = 0;
  std::int64_t batchDims = 0;
};

void runGather(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<GatherParams>();
  const TensorValue& x = frame.in(step, 0);
  const TensorValue& indexValue = frame.in(step, 1);
  const auto axis = static_cast<std::size_t>(normalizeAxis(p.axis, x.rank()));
  const auto b = static_cast<std::size_t>(p.batchDims < 0 ? p.batchDims + static_cast<std::int64_t>(indexValue.rank())
                                                          : p.batchDims);
  if (b > axis || b > indexValue.rank()) throw KernelFault("batch_dims is out of range");
  for (std::size_t d = 0; d < b; ++d) {
    if (x.shape[d] != indexValue.shape[d]) throw KernelFault("batch dimensions of x and indices differ");
  }
  Dims shape;
  for (std::size_t d = 0; d < axis; ++d) shape.push(x.shape[d]);
  for (std::size_t d = b; d < indexValue.rank(); ++d) shape.push(indexValue.shape[d]);
  for (std::size_t d = axis + 1; d < x.rank(); ++d) shape.push(x.shape[d]);
  TensorValue& y = frame.out(step, 0, shape);
  const std::vector<std::int64_t> indices = loadIndices(indexValue);
  const std::int64_t batches = product(x.shape, 0, b), outer = product(x.shape, b, axis),
                     inner = product(x.shape, axis + 1, x.rank()), n = x.shape[axis],
                     perBatch = product(indexValue.shape, b, indexValue.rank());
  const std::size_t block = static_cast<std::size_t>(inner) * x.elementSize();
  for (std::int64_t bt = 0; bt < batches; ++bt) {
    for (std::int64_t o = 0; o < outer; ++o) {
      for (std::int64_t j = 0; j < perBatch; ++j) {
        const std::int64_t i = wrapIndex(indices[static_cast<std::size_t>(bt * perBatch + j)], n);
        std::memcpy(y.data + static_cast<std::size_t>(((bt * outer + o) * perBatch + j) * inner) * x.elementSize(),
                    x.data + static_cast<std::size_t>(((bt * outer + o) * n + i) * inner) * x.elementSize(), block);
      }
    }
  }
}

void prepareGather(Prep& prep) {
  requireDataType(prep, 0);
  requireIndices(prep, 1);
  auto& p = prep.make<GatherParams>();
  p.axis = prep.intParam(2, 0);
  p.batchDims = prep.intParam(3, 0);
  prep.kernel = &runGather;
}

// Along one axis, indices shaped like x except on that axis.
struct AlongAxis {
  std::int64_t outer = 0, inner = 0, n = 0, m = 0;
};

AlongAxis alongAxis(const Dims& data, const Dims& indices, std::size_t axis) {
  if (indices.size() != data.size()) throw KernelFault("indices must have the rank of the data");
  for (std::size_t d = 0; d < data.size(); ++d) {
    if (d != axis && indices[d] != data[d]) {
      throw KernelFault("indices " + dimsText(indices) + " do not match " + dimsText(data) + " off the axis");
    }
  }
  return {product(data, 0, axis), product(data, axis + 1, data.size()), data[axis], indices[axis]};
}

void runGatherAlongAxis(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const TensorValue& indexValue = frame.in(step, 1);
  const auto axis = static_cast<std::size_t>(normalizeAxis(step.parametersAs<GatherParams>().axis, x.rank()));
  const AlongAxis a = alongAxis(x.shape, indexValue.shape, axis);
  TensorValue& y = frame.out(step, 0, indexValue.shape);
  const std::vector<std::int64_t> indices = loadIndices(indexValue);
  const std::size_t size = x.elementSize();
  for (std::int64_t o = 0; o < a.outer; ++o) {
    for (std::int64_t j = 0; j < a.m; ++j) {
      for (std::int64_t i = 0; i < a.inner; ++i) {
        const std::int64_t at = (o * a.m + j) * a.inner + i;
        const std::int64_t k = wrapIndex(indices[static_cast<std::size_t>(at)], a.n);
        std::memcpy(y.data + static_cast<std::size_t>(at) * size,
                    x.data + static_cast<std::size_t>((o * a.n + k) * a.inner + i) * size, size);
      }
    }
  }
}

void prepareGatherAlongAxis(Prep& prep) {
  requireDataType(prep, 0);
  requireIndices(prep, 1);
  prep.make<GatherParams>().axis = prep.intParam(2, 0);
  prep.kernel = &runGatherAlongAxis;
}

// For gather_nd and scatter_nd: the element offsets of the slices that the
// index tuples name, and the size of one slice.
struct NdPlan {
  std::vector<std::int64_t> offsets;  // in elements of the data
  std::int64_t slice = 1;
  Dims resultShape;  // indices.shape[:-1] + data.shape[b + K:]
};

NdPlan planNd(const Dims& data, const TensorValue& indexValue, std::size_t batchDims) {
  if (indexValue.rank() < 1) throw KernelFault("indices need at least one dimension");
  const auto k = static_cast<std::size_t>(indexValue.shape[indexValue.rank() - 1]);
  if (batchDims + k > data.size() || batchDims >= indexValue.rank()) {
    throw KernelFault("index tuples of " + std::to_string(k) + " do not fit " + dimsText(data));
  }
  for (std::size_t d = 0; d < batchDims; ++d) {
    if (data[d] != indexValue.shape[d]) throw KernelFault("batch dimensions of data and indices differ");
  }
  NdPlan plan;
  for (std::size_t d = 0; d + 1 < indexValue.rank(); ++d) plan.resultShape.push(indexValue.shape[d]);
  for (std::size_t d = batchDims + k; d < data.size(); ++d) plan.resultShape.push(data[d]);
  plan.slice = product(data, batchDims + k, data.size());
  const Strides dense = denseStrides(data);
  const std::vector<std::int64_t> indices = loadIndices(indexValue);
  const std::int64_t tuples = product(indexValue.shape, 0, indexValue.rank() - 1);
  const std::int64_t perBatch = product(indexValue.shape, batchDims, indexValue.rank() - 1);
  plan.offsets.resize(static_cast<std::size_t>(tuples));
  for (std::int64_t t = 0; t < tuples; ++t) {
    const std::int64_t batch = perBatch == 0 ? 0 : t / perBatch;
    // The batch's position in the leading batch dimensions.
    std::int64_t offset = 0, rest = batch;
    for (int d = static_cast<int>(batchDims) - 1; d >= 0; --d) {
      offset += (rest % data[static_cast<std::size_t>(d)]) * dense[static_cast<std::size_t>(d)];
      rest /= data[static_cast<std::size_t>(d)];
    }
    for (std::size_t j = 0; j < k; ++j) {
      const std::size_t d = batchDims + j;
      offset += wrapIndex(indices[static_cast<std::size_t>(t) * k + j], data[d]) * dense[d];
    }
    plan.offsets[static_cast<std::size_t>(t)] = offset;
  }
  return plan;
}

void runGatherNd(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const std::int64_t b = step.parametersAs<GatherParams>().batchDims;
  if (b < 0) throw KernelFault("batch_dims is negative");
  const NdPlan plan = planNd(x.shape, frame.in(step, 1), static_cast<std::size_t>(b));
  TensorValue& y = frame.out(step, 0, plan.resultShape);
  const std::size_t block = static_cast<std::size_t>(plan.slice) * x.elementSize();
  for (std::size_t t = 0; t < plan.offsets.size(); ++t) {
    std::memcpy(y.data + t * block, x.data + static_cast<std::size_t>(plan.offsets[t]) * x.elementSize(), block);
  }
}

void prepareGatherNd(Prep& prep) {
  requireDataType(prep, 0);
  requireIndices(prep, 1);
  prep.make<GatherParams>().batchDims = prep.intParam(2, 0);
  prep.kernel = &runGatherNd;
}

// ---- scatters ----

enum class Mode { update, add, sub, mul, div, max, min };

struct ScatterParams {
  Mode mode = Mode::add;
  std::int64_t axis = 0;
};

template <class T>
void combine(Mode mode, T* destination, const T* source) {
  if (mode == Mode::update) {
    *destination = *source;
    return;
  }
  if constexpr (isFloatStorage<T>) {
    const float a = toFloat(*destination), b = toFloat(*source);
    float r = a;
    switch (mode) {
      case Mode::add: r = a + b; break;
      case Mode::sub: r = a - b; break;
      case Mode::mul: r = a * b; break;
      case Mode::div: r = a / b; break;
      case Mode::max: r = std::max(a, b); break;
      case Mode::min: r = std::min(a, b); break;
      default: break;
    }
    *destination = fromFloat<T>(r);
  } else {
    const std::int64_t a = toInt(*destination), b = toInt(*source);
    std::int64_t r = a;
    switch (mode) {
      case Mode::add: r = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b)); break;
      case Mode::sub: r = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)); break;
      case Mode::mul: r = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b)); break;
      case Mode::div:
        r = b == 0 ? 0 : (b == -1 ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(a)) : a / b);
        break;
      case Mode::max: r = std::max(a, b); break;
      case Mode::min: r = std::min(a, b); break;
      default: break;
    }
    *destination = fromInt<T>(r);
  }
}

// Applies `updates` element `u` (a run of `n`) onto `y` at element `at`.
void apply(Mode mode, TensorValue& y, std::int64_t at, const TensorValue& updates, std::int64_t u, std::int64_t n) {
  withStorage(y.type, [&]<class T>(T) {
    T* d = y.mutableAs<T>() + at;
    const T* s = updates.as<T>() + u;
    for (std::int64_t i = 0; i < n; ++i) combine(mode, d + i, s + i);
  });
}

TensorValue& copyOfData(const Step& step, Frame& frame, const TensorValue& data) {
  TensorValue& y = frame.out(step, 0, data.shape);
  if (data.count > 0) std::memcpy(y.data, data.data, data.byteSize());
  return y;
}

void runScatter(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<ScatterParams>();
  const TensorValue& data = frame.in(step, 0);
  const TensorValue& indexValue = frame.in(step, 1);
  const TensorValue& updates = frame.in(step, 2);
  const auto axis = static_cast<std::size_t>(normalizeAxis(p.axis, data.rank()));
  Dims expected;
  for (std::size_t d = 0; d < axis; ++d) expected.push(data.shape[d]);
  for (std::size_t d = 0; d < indexValue.rank(); ++d) expected.push(indexValue.shape[d]);
  for (std::size_t d = axis + 1; d < data.rank(); ++d) expected.push(data.shape[d]);
  if (expected.vector() != updates.shape.vector()) {
    throw KernelFault("updates " + dimsText(updates.shape) + " do not match " + dimsText(expected));
  }
  TensorValue& y = copyOfData(step, frame, data);
  const std::vector<std::int64_t> indices = loadIndices(indexValue);
  const std::int64_t outer = product(data.shape, 0, axis), inner = product(data.shape, axis + 1, data.rank()),
                     n = data.shape[axis], j = indexValue.count;
  for (std::int64_t o = 0; o < outer; ++o) {
    for (std::int64_t k = 0; k < j; ++k) {
      const std::int64_t i = wrapIndex(indices[static_cast<std::size_t>(k)], n);
      apply(p.mode, y, (o * n + i) * inner, updates, (o * j + k) * inner, inner);
    }
  }
}

void runScatterAlongAxis(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<ScatterParams>();
  const TensorValue& data = frame.in(step, 0);
  const TensorValue& indexValue = frame.in(step, 1);
  const TensorValue& updates = frame.in(step, 2);
  const auto axis = static_cast<std::size_t>(normalizeAxis(p.axis, data.rank()));
  const AlongAxis a = alongAxis(data.shape, indexValue.shape, axis);
  if (updates.shape.vector() != indexValue.shape.vector()) throw KernelFault("updates and indices differ in shape");
  TensorValue& y = copyOfData(step, frame, data);
  const std::vector<std::int64_t> indices = loadIndices(indexValue);
  for (std::int64_t o = 0; o < a.outer; ++o) {
    for (std::int64_t m = 0; m < a.m; ++m) {
      for (std::int64_t i = 0; i < a.inner; ++i) {
        const std::int64_t at = (o * a.m + m) * a.inner + i;
        const std::int64_t k = wrapIndex(indices[static_cast<std::size_t>(at)], a.n);
        apply(p.mode, y, (o * a.n + k) * a.inner + i, updates, at, 1);
      }
    }
  }
}

void runScatterNd(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<ScatterParams>();
  const TensorValue& data = frame.in(step, 0);
  const TensorValue& updates = frame.in(step, 2);
  const NdPlan plan = planNd(data.shape, frame.in(step, 1), 0);
  if (plan.resultShape.vector() != updates.shape.vector()) {
    throw KernelFault("updates " + dimsText(updates.shape) + " do not match " + dimsText(plan.resultShape));
  }
  TensorValue& y = copyOfData(step, frame, data);
  for (std::size_t t = 0; t < plan.offsets.size(); ++t) {
    apply(p.mode, y, plan.offsets[t], updates, static_cast<std::int64_t>(t) * plan.slice, plan.slice);
  }
}

template <Kernel K>
void prepareScatter(Prep& prep) {
  requireDataType(prep, 0);
  requireIndices(prep, 1);
  requireDataType(prep, 2);
  auto& p = prep.make<ScatterParams>();
  const bool nd = K == &runScatterNd;
  p.axis = nd ? 0 : prep.intParam(3, 0);
  const std::string mode = prep.stringParam(nd ? 3 : 4, "add");
  static const std::pair<const char*, Mode> modes[] = {{"update", Mode::update}, {"add", Mode::add},
                                                      {"sub", Mode::sub},       {"mul", Mode::mul},
                                                      {"div", Mode::div},       {"max", Mode::max},
                                                      {"min", Mode::min}};
  bool known = false;
  for (const auto& [name, value] : modes) {
    if (mode == name) {
      p.mode = value;
      known = true;
    }
  }
  if (!known) prep.unsupported("mode '" + mode + "'");
  prep.kernel = K;
}

void runSliceUpdate(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const TensorValue& update = frame.in(step, 1);
  const SliceRegion region = sliceRegion(x.shape, step, frame, 2);
  if (checkedCount(region.shape.span()) != update.count) {
    throw KernelFault("update " + dimsText(update.shape) + " does not fill the slice " + dimsText(region.shape));
  }
  TensorValue& y = copyOfData(step, frame, x);
  copyStrided(update.data, 0, denseStrides(region.shape), y.data, region.offset, region.strides, region.shape,
              y.elementSize());
}

void prepareSliceUpdate(Prep& prep) {
  requireDataType(prep, 0);
  requireDataType(prep, 1);
  prep.require(2);
  prep.require(3);
  prep.kernel = &runSliceUpdate;
}

// ---- one_hot, non_zero ----

void runOneHot(const Step& step, Frame& frame) {
  const TensorValue& indexValue = frame.in(step, 0);
  const std::int64_t depth = frame.in(step, 1).integer(0);
  if (depth < 0) throw KernelFault("one_hot_vector_size is negative");
  const auto axis = static_cast<std::size_t>(normalizeAxis(step.parametersAs<std::int64_t>(), indexValue.rank() + 1));
  const TensorValue* on = frame.optional(step, 3);
  const TensorValue* off = frame.optional(step, 4);
  Dims shape;
  for (std::size_t d = 0, i = 0; d <= indexValue.rank(); ++d) shape.push(d == axis ? depth : indexValue.shape[i++]);
  TensorValue& y = frame.out(step, 0, shape);
  const std::vector<std::int64_t> indices = loadIndices(indexValue);
  const std::int64_t outer = product(indexValue.shape, 0, axis), inner = product(indexValue.shape, axis, indexValue.rank());
  std::vector<float> values(static_cast<std::size_t>(y.count));
  const float onValue = on != nullptr ? static_cast<float>(on->number(0)) : 1.0f;
  const float offValue = off != nullptr ? static_cast<float>(off->number(0)) : 0.0f;
  for (std::int64_t o = 0; o < outer; ++o) {
    for (std::int64_t k = 0; k < depth; ++k) {
      for (std::int64_t i = 0; i < inner; ++i) {
        values[static_cast<std::size_t>((o * depth + k) * inner + i)] =
            indices[static_cast<std::size_t>(o * inner + i)] == k ? onValue : offValue;
      }
    }
  }
  storeAll(values.data(), y);
}

void prepareOneHot(Prep& prep) {
  requireIndices(prep, 0);
  prep.require(1);
  if (!isNumeric(prep.outputType(0))) prep.unsupported(std::string(toString(prep.outputType(0))) + " output");
  prep.make<std::int64_t>() = prep.intParam(2, -1);
  prep.kernel = &runOneHot;
}

void runNonZero(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  std::vector<std::int64_t> found;
  for (std::int64_t i = 0; i < x.count; ++i) {
    if (x.number(i) != 0) found.push_back(i);
  }
  Dims shape;
  shape.push(static_cast<std::int64_t>(found.size()));
  shape.push(static_cast<std::int64_t>(x.rank()));
  TensorValue& y = frame.out(step, 0, shape);
  std::vector<std::int64_t> coordinates(found.size() * x.rank());
  for (std::size_t f = 0; f < found.size(); ++f) {
    std::int64_t rest = found[f];
    for (int d = static_cast<int>(x.rank()) - 1; d >= 0; --d) {
      coordinates[f * x.rank() + static_cast<std::size_t>(d)] = rest % x.shape[static_cast<std::size_t>(d)];
      rest /= x.shape[static_cast<std::size_t>(d)];
    }
  }
  if (!coordinates.empty()) intStorer(y.type)(coordinates.data(), y.data, 0, coordinates.size());
}

void prepareNonZero(Prep& prep) {
  prep.require(0);
  if (!isNumeric(prep.type(0))) prep.unsupported(std::string(toString(prep.type(0))) + " 'x'");
  if (!isIntType(prep.outputType(0))) prep.unsupported(std::string(toString(prep.outputType(0))) + " output");
  prep.kernel = &runNonZero;
}

// ---- topk, argsort ----

struct SortParams {
  std::int64_t axis = -1;
  bool ascending = false;
  bool topk = false;
};

// The order of each line along the axis: `order` receives, per line, the
// source positions sorted.
template <class K>
void sortLines(const std::vector<K>& keys, std::int64_t outer, std::int64_t n, std::int64_t inner, bool ascending,
               std::int64_t keep, std::vector<std::int64_t>& order) {
  order.resize(static_cast<std::size_t>(outer * keep * inner));
  std::vector<std::int64_t> line(static_cast<std::size_t>(n));
  for (std::int64_t o = 0; o < outer; ++o) {
    for (std::int64_t i = 0; i < inner; ++i) {
      const auto key = [&](std::int64_t j) { return keys[static_cast<std::size_t>((o * n + j) * inner + i)]; };
      std::iota(line.begin(), line.end(), 0);
      std::stable_sort(line.begin(), line.end(), [&](std::int64_t a, std::int64_t b) {
        const K ka = key(a), kb = key(b);
        if constexpr (std::is_floating_point_v<K>) {
          if (ka != ka) return false;
          if (kb != kb) return true;
        }
        return ascending ? ka < kb : ka > kb;
      });
      for (std::int64_t j = 0; j < keep; ++j) {
        order[static_cast<std::size_t>((o * keep + j) * inner + i)] = line[static_cast<std::size_t>(j)];
      }
    }
  }
}

void runSort(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<SortParams>();
  const TensorValue& x = frame.in(step, 0);
  const auto axis = static_cast<std::size_t>(normalizeAxis(p.axis, x.rank()));
  const std::int64_t n = x.shape[axis];
  std::int64_t keep = n;
  if (p.topk) {
    const TensorValue* k = frame.optional(step, 1);
    keep = k != nullptr ? k->integer(0) : 1;
    if (keep < 0 || keep > n) throw KernelFault("k = " + std::to_string(keep) + " for a dimension of " + std::to_string(n));
  }
  const std::int64_t outer = product(x.shape, 0, axis), inner = product(x.shape, axis + 1, x.rank());
  std::vector<std::int64_t> order;
  if (isFloatType(x.type)) {
    sortLines(loadAll(x), outer, n, inner, p.ascending, keep, order);
  } else {
    std::vector<std::int64_t> keys(static_cast<std::size_t>(x.count));
    if (x.count > 0) intLoader(x.type)(x.data, 0, 1, keys.size(), keys.data());
    sortLines(keys, outer, n, inner, p.ascending, keep, order);
  }
  Dims shape = x.shape;
  shape[axis] = keep;
  const std::size_t indexOutput = p.topk ? 1 : 0;
  if (p.topk) {
    TensorValue& values = frame.out(step, 0, shape);
    const std::size_t size = x.elementSize();
    for (std::size_t at = 0; at < order.size(); ++at) {
      const auto i = static_cast<std::int64_t>(at) % inner;
      const auto o = static_cast<std::int64_t>(at) / inner / keep;
      std::memcpy(values.data + at * size, x.data + static_cast<std::size_t>((o * n + order[at]) * inner + i) * size,
                  size);
    }
  }
  if (step.outputs.size() > indexOutput) {
    TensorValue& indices = frame.out(step, indexOutput, shape);
    if (!order.empty()) intStorer(indices.type)(order.data(), indices.data, 0, order.size());
  }
}

template <bool TopK>
void prepareSort(Prep& prep) {
  prep.require(0);
  if (!isNumeric(prep.type(0))) prep.unsupported(std::string(toString(prep.type(0))) + " 'x'");
  auto& p = prep.make<SortParams>();
  p.topk = TopK;
  if constexpr (TopK) {
    prep.requireOutputs(1, 2);
    if (prep.outputType(0) != prep.type(0)) prep.unsupported("values of another element type");
    if (prep.outputCount() > 1 && !isIntType(prep.outputType(1))) prep.unsupported("non-integer indices");
    p.axis = prep.intParam(2, -1);
    p.ascending = prep.boolParam(3, false);
  } else {
    prep.requireOutputs(1, 1);
    if (!isIntType(prep.outputType(0))) prep.unsupported("non-integer indices");
    p.axis = prep.intParam(1, -1);
    p.ascending = prep.boolParam(2, false);
  }
  prep.kernel = &runSort;
}

}  // namespace

void addIndexingOperations(std::vector<OpDef>& defs) {
  defs.push_back({"gather", {"x", "indices", "axis", "batch_dims", "validate_indices"}, &prepareGather});
  defs.push_back({"gather_along_axis", {"x", "indices", "axis", "validate_indices"}, &prepareGatherAlongAxis});
  defs.push_back({"gather_nd", {"x", "indices", "batch_dims", "validate_indices"}, &prepareGatherNd});
  defs.push_back({"scatter", {"data", "indices", "updates", "axis", "mode", "validate_indices"},
                  &prepareScatter<&runScatter>});
  defs.push_back({"scatter_along_axis", {"data", "indices", "updates", "axis", "mode", "validate_indices"},
                  &prepareScatter<&runScatterAlongAxis>});
  defs.push_back({"scatter_nd", {"data", "indices", "updates", "mode", "validate_indices"},
                  &prepareScatter<&runScatterNd>});
  defs.push_back({"slice_update",
                  {"x", "update", "begin", "end", "stride", "begin_mask", "end_mask", "squeeze_mask"},
                  &prepareSliceUpdate});
  defs.push_back({"one_hot", {"indices", "one_hot_vector_size", "axis", "on_value", "off_value"}, &prepareOneHot});
  defs.push_back({"non_zero", {"x"}, &prepareNonZero});
  defs.push_back({"topk", {"x", "k", "axis", "ascending", "sort", "return_indices"}, &prepareSort<true>});
  defs.push_back({"argsort", {"x", "axis", "ascending"}, &prepareSort<false>});
}

}  // namespace platform::ml::program
