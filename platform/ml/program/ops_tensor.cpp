// Operations that move elements without arithmetic: reshaping, transposes,
// slices, concatenation, splitting, tiling, and the operations that make
// tensors from shapes (fill, range_1d, shape). Shape-like parameters are
// read when the step runs, so they may come from other operations (a shape
// computed from an input, say). Reshapes and squeezes share their input's
// buffer.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/ml/program/kernel_support.h"

namespace platform::ml::program {

namespace {

using namespace detail;

void fillBytes(TensorValue& y, const std::array<std::byte, 8>& element) {
  const std::size_t size = y.elementSize();
  for (std::int64_t i = 0; i < y.count; ++i) std::memcpy(y.data + static_cast<std::size_t>(i) * size, element.data(), size);
}

void prepareView(Prep& prep) {
  requireSameType(prep, 0);
  prep.kernel = &runView;
}

// ---- reshapes ----

void runReshape(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const std::vector<std::int64_t> requested = toInts(frame.in(step, 1));
  if (requested.size() > kMaxRank) throw KernelFault("a shape of rank " + std::to_string(requested.size()));
  Dims shape;
  int inferred = -1;
  for (std::size_t i = 0; i < requested.size(); ++i) {
    const std::int64_t d = requested[i];
    if (d == -1 && inferred < 0) {
      inferred = static_cast<int>(i);
      shape.push(1);
    } else if (d < 0) {
      throw KernelFault("cannot reshape " + dimsText(x.shape) + " to " + kernels::shapeText(requested));
    } else {
      shape.push(d);
    }
  }
  const std::int64_t known = checkedCount(shape.span());
  if (inferred >= 0) {
    if (known == 0 || x.count % known != 0) {
      throw KernelFault("cannot reshape " + dimsText(x.shape) + " to " + kernels::shapeText(requested));
    }
    shape[static_cast<std::size_t>(inferred)] = x.count / known;
  }
  if (checkedCount(shape.span()) != x.count) {
    throw KernelFault("cannot reshape " + dimsText(x.shape) + " to " + kernels::shapeText(requested));
  }
  frame.set(step, 0, x.reshaped(shape));
}

void prepareReshape(Prep& prep) {
  requireSameType(prep);
  prep.require(1);
  prep.kernel = &runReshape;
}

void runReshapeLike(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const std::size_t refs = step.count(1);
  const std::vector<std::int64_t> begins = toInts(frame.in(step, 2));
  const std::vector<std::int64_t> ends = toInts(frame.in(step, 3));
  const TensorValue& masks = frame.in(step, 4);
  if (begins.size() != refs || ends.size() != refs || static_cast<std::size_t>(masks.count) != refs) {
    throw KernelFault("begins, ends and end_masks need one entry per reference tensor");
  }
  Dims shape;
  for (std::size_t k = 0; k < refs; ++k) {
    const TensorValue& ref = frame.in(step, 1, k);
    const auto rank = static_cast<std::int64_t>(ref.rank());
    std::int64_t b = begins[k] < 0 ? begins[k] + rank : begins[k];
    std::int64_t e = masks.number(static_cast<std::int64_t>(k)) != 0 ? rank : (ends[k] < 0 ? ends[k] + rank : ends[k]);
    if (b < 0 || e > rank || b > e) throw KernelFault("a begin or end is out of range for " + dimsText(ref.shape));
    for (std::int64_t d = b; d < e; ++d) shape.push(ref.shape[static_cast<std::size_t>(d)]);
  }
  frame.set(step, 0, x.reshaped(shape));
}

void prepareReshapeLike(Prep& prep) {
  requireSameType(prep);
  for (int p = 1; p <= 4; ++p) prep.require(p);
  prep.kernel = &runReshapeLike;
}

void runSqueeze(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  std::array<bool, kMaxRank> drop{};
  if (const TensorValue* axes = frame.optional(step, 1)) {
    for (const auto a : toInts(*axes)) {
      const auto d = static_cast<std::size_t>(normalizeAxis(a, x.rank()));
      if (x.shape[d] != 1) throw KernelFault("dimension " + std::to_string(a) + " of " + dimsText(x.shape) + " is not 1");
      drop[d] = true;
    }
  } else {
    for (std::size_t d = 0; d < x.rank(); ++d) drop[d] = x.shape[d] == 1;
  }
  Dims shape;
  for (std::size_t d = 0; d < x.rank(); ++d) {
    if (!drop[d]) shape.push(x.shape[d]);
  }
  frame.set(step, 0, x.reshaped(shape));
}

void runExpandDims(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const std::vector<std::int64_t> axes = toInts(frame.in(step, 1));
  const std::size_t rank = x.rank() + axes.size();
  if (rank > kMaxRank) throw KernelFault("the result would have rank " + std::to_string(rank));
  std::array<bool, kMaxRank> inserted{};
  for (const auto a : axes) {
    const auto d = static_cast<std::size_t>(normalizeAxis(a, rank));
    if (inserted[d]) throw KernelFault("axis " + std::to_string(a) + " is given twice");
    inserted[d] = true;
  }
  Dims shape;
  std::size_t next = 0;
  for (std::size_t d = 0; d < rank; ++d) shape.push(inserted[d] ? 1 : x.shape[next++]);
  frame.set(step, 0, x.reshaped(shape));
}

void runFlatten2d(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const std::int64_t rank = static_cast<std::int64_t>(x.rank());
  std::int64_t axis = step.parametersAs<std::int64_t>();
  if (axis < -rank || axis > rank) throw KernelFault("axis " + std::to_string(axis) + " is out of range");
  if (axis < 0) axis += rank;
  std::int64_t first = 1;
  for (std::int64_t d = 0; d < axis; ++d) first *= x.shape[static_cast<std::size_t>(d)];
  std::int64_t second = 1;
  for (std::int64_t d = axis; d < rank; ++d) second *= x.shape[static_cast<std::size_t>(d)];
  Dims shape;
  shape.push(first);
  shape.push(second);
  frame.set(step, 0, x.reshaped(shape));
}

void prepareFlatten2d(Prep& prep) {
  requireSameType(prep);
  prep.make<std::int64_t>() = prep.intParam(1, 1);
  prep.kernel = &runFlatten2d;
}

// ---- transposes, slices, reversal ----

void runTranspose(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const std::vector<std::int64_t> perm = toInts(frame.in(step, 1));
  if (perm.size() != x.rank()) throw KernelFault("perm has " + std::to_string(perm.size()) + " entries for rank " +
                                                 std::to_string(x.rank()));
  const Strides dense = denseStrides(x.shape);
  std::array<bool, kMaxRank> used{};
  Dims shape;
  Strides strides{};
  for (std::size_t i = 0; i < perm.size(); ++i) {
    const auto d = static_cast<std::size_t>(normalizeAxis(perm[i], x.rank()));
    if (used[d]) throw KernelFault("perm is not a permutation");
    used[d] = true;
    shape.push(x.shape[d]);
    strides[i] = dense[d];
  }
  TensorValue& y = frame.out(step, 0, shape);
  gatherStrided(x.data, 0, strides, shape, y.data, x.elementSize());
}

// A transpose undone by the transpose after it: the pair becomes a view of
// the first one's input.
bool fuseTranspose(Step& producer, const Step& consumer, const std::vector<const TensorValue*>& known) {
  // A pair already cancelled is a view now: its perm no longer applies.
  if (producer.kernel == &runView || consumer.operation->type != "transpose" || consumer.count(0) != 1 ||
      consumer.count(1) != 1 ||
      producer.count(1) != 1 || consumer.operands[consumer.parameterStart[0]] != producer.outputs[0]) {
    return false;
  }
  const TensorValue* first = known[producer.operands[producer.parameterStart[1]]];
  const TensorValue* second = known[consumer.operands[consumer.parameterStart[1]]];
  if (first == nullptr || second == nullptr || first->count != second->count || first->isString() ||
      second->isString()) {
    return false;
  }
  const auto rank = static_cast<std::size_t>(first->count);
  const std::vector<std::int64_t> a = toInts(*first), b = toInts(*second);
  for (std::size_t i = 0; i < rank; ++i) {
    // Output axis i of the pair is axis a[b[i]] of the input.
    const std::int64_t inner = b[i] < 0 ? b[i] + static_cast<std::int64_t>(rank) : b[i];
    if (inner < 0 || inner >= static_cast<std::int64_t>(rank)) return false;
    const std::int64_t outer = a[static_cast<std::size_t>(inner)];
    if ((outer < 0 ? outer + static_cast<std::int64_t>(rank) : outer) != static_cast<std::int64_t>(i)) return false;
  }
  producer.kernel = &runView;
  return true;
}

void runSliceByIndex(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const SliceRegion region = sliceRegion(x.shape, step, frame, 1);
  TensorValue& y = frame.out(step, 0, region.shape);
  gatherStrided(x.data, region.offset, region.strides, region.shape, y.data, x.elementSize());
}

void prepareSliceByIndex(Prep& prep) {
  requireSameType(prep);
  prep.require(1);
  prep.require(2);
  prep.kernel = &runSliceByIndex;
}

void runSliceBySize(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const std::vector<std::int64_t> begin = toInts(frame.in(step, 1));
  const std::vector<std::int64_t> size = toInts(frame.in(step, 2));
  const std::size_t rank = x.rank();
  if (begin.size() != rank || size.size() != rank) throw KernelFault("begin and size need one entry per dimension");
  const Strides dense = denseStrides(x.shape);
  Dims shape;
  std::int64_t offset = 0;
  for (std::size_t d = 0; d < rank; ++d) {
    std::int64_t b = begin[d] < 0 ? begin[d] + x.shape[d] : begin[d];
    const std::int64_t n = size[d] == -1 ? x.shape[d] - b : size[d];
    if (b < 0 || n < 0 || b + n > x.shape[d]) {
      throw KernelFault("slice of " + std::to_string(size[d]) + " from " + std::to_string(begin[d]) +
                        " is out of range for dimension " + std::to_string(d) + " of " + dimsText(x.shape));
    }
    if (n > 0) offset += b * dense[d];
    shape.push(n);
  }
  TensorValue& y = frame.out(step, 0, shape);
  gatherStrided(x.data, offset, dense, shape, y.data, x.elementSize());
}

void runReverse(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  std::array<bool, kMaxRank> flip{};
  if (const TensorValue* axes = frame.optional(step, 1)) {
    for (const auto a : toInts(*axes)) flip[static_cast<std::size_t>(normalizeAxis(a, x.rank()))] = true;
  } else {
    flip.fill(true);
  }
  Strides strides = denseStrides(x.shape);
  std::int64_t offset = 0;
  for (std::size_t d = 0; d < x.rank(); ++d) {
    if (!flip[d] || x.shape[d] == 0) continue;
    offset += (x.shape[d] - 1) * strides[d];
    strides[d] = -strides[d];
  }
  TensorValue& y = frame.out(step, 0, x.shape);
  gatherStrided(x.data, offset, strides, x.shape, y.data, x.elementSize());
}

void runReverseSequence(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const std::vector<std::int64_t> lengths = toInts(frame.in(step, 1));
  const auto& axes = step.parametersAs<std::array<std::int64_t, 2>>();
  const auto seq = static_cast<std::size_t>(normalizeAxis(axes[0], x.rank(), "seq_axis"));
  const auto batch = static_cast<std::size_t>(normalizeAxis(axes[1], x.rank(), "batch_axis"));
  if (static_cast<std::int64_t>(lengths.size()) != x.shape[batch]) {
    throw KernelFault("lengths has " + std::to_string(lengths.size()) + " entries for a batch of " +
                      std::to_string(x.shape[batch]));
  }
  for (const auto l : lengths) {
    if (l < 0 || l > x.shape[seq]) throw KernelFault("sequence length " + std::to_string(l) + " is out of range");
  }
  TensorValue& y = frame.out(step, 0, x.shape);
  const std::size_t size = x.elementSize();
  const Strides dense = denseStrides(x.shape);
  std::array<std::int64_t, kMaxRank> index{};
  for (std::int64_t i = 0; i < x.count; ++i) {
    std::int64_t source = 0;
    for (std::size_t d = 0; d < x.rank(); ++d) {
      std::int64_t v = index[d];
      if (d == seq) {
        const std::int64_t l = lengths[static_cast<std::size_t>(index[batch])];
        if (v < l) v = l - 1 - v;
      }
      source += v * dense[d];
    }
    std::memcpy(y.data + static_cast<std::size_t>(i) * size, x.data + static_cast<std::size_t>(source) * size, size);
    for (int d = static_cast<int>(x.rank()) - 1; d >= 0; --d) {
      if (++index[static_cast<std::size_t>(d)] < x.shape[static_cast<std::size_t>(d)]) break;
      index[static_cast<std::size_t>(d)] = 0;
    }
  }
}

void prepareReverseSequence(Prep& prep) {
  requireSameType(prep);
  prep.require(1);
  auto& axes = prep.make<std::array<std::int64_t, 2>>();
  axes = {prep.intParam(2, 0), prep.intParam(3, 0)};
  prep.kernel = &runReverseSequence;
}

// ---- joining and splitting ----

struct AxisParams {
  std::int64_t axis = 0;
  bool interleave = false;
};

void runConcat(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<AxisParams>();
  const std::size_t n = step.count(0);
  if (n == 0) throw KernelFault("there is nothing to concatenate");
  const TensorValue& first = frame.in(step, 0, 0);
  const std::size_t rank = first.rank();
  const auto axis = static_cast<std::size_t>(normalizeAxis(p.axis, rank));
  Dims shape = first.shape;
  shape[axis] = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const TensorValue& v = frame.in(step, 0, k);
    bool compatible = v.rank() == rank;
    for (std::size_t d = 0; compatible && d < rank; ++d) compatible = d == axis || v.shape[d] == first.shape[d];
    if (!compatible || (p.interleave && v.shape[axis] != first.shape[axis])) {
      throw KernelFault("cannot concatenate " + dimsText(first.shape) + " and " + dimsText(v.shape) + " on axis " +
                        std::to_string(p.axis));
    }
    shape[axis] += v.shape[axis];
  }
  TensorValue& y = frame.out(step, 0, shape);
  const Strides outStrides = denseStrides(shape);
  std::int64_t at = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const TensorValue& v = frame.in(step, 0, k);
    Strides destination = outStrides;
    std::int64_t offset;
    if (p.interleave) {
      destination[axis] = outStrides[axis] * static_cast<std::int64_t>(n);
      offset = static_cast<std::int64_t>(k) * outStrides[axis];
    } else {
      offset = at * outStrides[axis];
      at += v.shape[axis];
    }
    copyStrided(v.data, 0, denseStrides(v.shape), y.data, offset, destination, v.shape, y.elementSize());
  }
}

void prepareConcat(Prep& prep) {
  requireSameType(prep, 0);
  auto& p = prep.make<AxisParams>();
  prep.require(1);
  p.axis = prep.intParam(1, 0);
  p.interleave = prep.boolParam(2, false);
  prep.kernel = &runConcat;
}

void runStack(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<AxisParams>();
  const std::size_t n = step.count(0);
  if (n == 0) throw KernelFault("there is nothing to stack");
  const TensorValue& first = frame.in(step, 0, 0);
  const auto axis = static_cast<std::size_t>(normalizeAxis(p.axis, first.rank() + 1));
  for (std::size_t k = 1; k < n; ++k) {
    const TensorValue& v = frame.in(step, 0, k);
    bool same = v.rank() == first.rank();
    for (std::size_t d = 0; same && d < v.rank(); ++d) same = v.shape[d] == first.shape[d];
    if (!same) throw KernelFault("cannot stack " + dimsText(first.shape) + " and " + dimsText(v.shape));
  }
  Dims shape;
  for (std::size_t d = 0; d <= first.rank(); ++d) {
    if (d == axis) shape.push(static_cast<std::int64_t>(n));
    if (d < first.rank()) shape.push(first.shape[d]);
  }
  TensorValue& y = frame.out(step, 0, shape);
  const Strides outStrides = denseStrides(shape);
  Strides destination{};
  for (std::size_t d = 0, o = 0; d < first.rank(); ++d, ++o) {
    if (o == axis) ++o;
    destination[d] = outStrides[o];
  }
  for (std::size_t k = 0; k < n; ++k) {
    const TensorValue& v = frame.in(step, 0, k);
    copyStrided(v.data, 0, denseStrides(v.shape), y.data, static_cast<std::int64_t>(k) * outStrides[axis], destination,
                v.shape, y.elementSize());
  }
}

void prepareStack(Prep& prep) {
  requireSameType(prep, 0);
  prep.make<AxisParams>().axis = prep.intParam(1, 0);
  prep.kernel = &runStack;
}

void runSplit(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const std::size_t outputs = step.outputs.size();
  const auto axis = static_cast<std::size_t>(normalizeAxis(step.parametersAs<std::int64_t>(), x.rank()));
  const std::int64_t extent = x.shape[axis];
  std::vector<std::int64_t> sizes;
  const TensorValue* given = frame.optional(step, 2);
  if (given != nullptr) {
    sizes = toInts(*given);
  } else {
    const TensorValue* parts = frame.optional(step, 1);
    const std::int64_t n = parts != nullptr ? parts->integer(0) : static_cast<std::int64_t>(outputs);
    if (n <= 0 || extent % n != 0) {
      throw KernelFault("dimension " + std::to_string(extent) + " does not split into " + std::to_string(n) + " parts");
    }
    sizes.assign(static_cast<std::size_t>(n), extent / n);
  }
  if (sizes.size() != outputs) {
    throw KernelFault(std::to_string(sizes.size()) + " parts for " + std::to_string(outputs) + " outputs");
  }
  // One size of -1 takes what the others leave.
  std::int64_t total = 0;
  int inferred = -1;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    if (sizes[k] == -1 && inferred < 0) {
      inferred = static_cast<int>(k);
    } else if (sizes[k] < 0 || sizes[k] > extent) {
      throw KernelFault("split size " + std::to_string(sizes[k]) + " is out of range");
    } else {
      total += sizes[k];
    }
  }
  if (inferred >= 0 && total <= extent) {
    sizes[static_cast<std::size_t>(inferred)] = extent - total;
    total = extent;
  }
  if (total != extent) throw KernelFault("split sizes do not add up to dimension " + std::to_string(extent));
  const Strides dense = denseStrides(x.shape);
  std::int64_t at = 0;
  for (std::size_t k = 0; k < outputs; ++k) {
    Dims shape = x.shape;
    shape[axis] = sizes[k];
    TensorValue& y = frame.out(step, k, shape);
    gatherStrided(x.data, sizes[k] > 0 ? at * dense[axis] : 0, dense, shape, y.data, x.elementSize());
    at += sizes[k];
  }
}

void prepareSplit(Prep& prep) {
  prep.require(0);
  for (std::size_t k = 0; k < prep.outputCount(); ++k) {
    if (prep.outputType(k) != prep.type(0)) prep.unsupported("outputs of another element type");
  }
  prep.make<std::int64_t>() = prep.intParam(3, 0);
  prep.kernel = &runSplit;
}

void runTile(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  std::vector<std::int64_t> reps = toInts(frame.in(step, 1));
  if (reps.size() > x.rank()) throw KernelFault("reps has more entries than x has dimensions");
  reps.insert(reps.begin(), x.rank() - reps.size(), 1);
  if (2 * x.rank() > kMaxRank) throw KernelFault("tiling a tensor of rank " + std::to_string(x.rank()));
  const Strides dense = denseStrides(x.shape);
  Dims shape, expanded;
  Strides strides{};
  for (std::size_t d = 0; d < x.rank(); ++d) {
    if (reps[d] < 0) throw KernelFault("negative repetition");
    shape.push(x.shape[d] * reps[d]);
    strides[expanded.size()] = 0;
    expanded.push(reps[d]);
    strides[expanded.size()] = dense[d];
    expanded.push(x.shape[d]);
  }
  TensorValue& y = frame.out(step, 0, shape);
  gatherStrided(x.data, 0, strides, expanded, y.data, x.elementSize());
}

// ---- tensors made from shapes ----

void runFill(const Step& step, Frame& frame) {
  const Dims shape = step.parametersAs<int>() == 0 ? toDims(frame.in(step, 0)) : frame.in(step, 0).shape;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] < 0) throw KernelFault("negative dimension in " + dimsText(shape));
  }
  TensorValue& y = frame.out(step, 0, shape);
  const TensorValue* value = frame.optional(step, 1);
  fillBytes(y, elementBytes(y.type, value != nullptr ? value->number(0) : 0.0));
}

template <int Like>
void prepareFill(Prep& prep) {
  prep.require(0);
  if (!isNumeric(prep.outputType(0))) prep.unsupported(std::string(toString(prep.outputType(0))) + " output");
  if (prep.has(1) && !isNumeric(prep.type(1))) prep.unsupported("a non-numeric 'value'");
  prep.make<int>() = Like;
  prep.kernel = &runFill;
}

void runRange(const Step& step, Frame& frame) {
  const double end = frame.in(step, 0).number(0);
  const double start = frame.in(step, 1).number(0);
  const double delta = frame.in(step, 2).number(0);
  if (delta == 0 || !std::isfinite(delta) || !std::isfinite(start) || !std::isfinite(end)) {
    throw KernelFault("range from " + std::to_string(start) + " to " + std::to_string(end) + " by " +
                      std::to_string(delta));
  }
  const double n = std::ceil((end - start) / delta);
  if (n > static_cast<double>(kMaxValueBytes)) throw KernelFault("the range is too long");
  Dims shape;
  shape.push(n > 0 ? static_cast<std::int64_t>(n) : 0);
  TensorValue& y = frame.out(step, 0, shape);
  std::vector<float> buffer;
  if (isFloatType(y.type)) {
    buffer.resize(static_cast<std::size_t>(y.count));
    for (std::int64_t i = 0; i < y.count; ++i) buffer[static_cast<std::size_t>(i)] = static_cast<float>(start + static_cast<double>(i) * delta);
    storeAll(buffer.data(), y);
  } else {
    std::vector<std::int64_t> ints(static_cast<std::size_t>(y.count));
    for (std::int64_t i = 0; i < y.count; ++i) {
      ints[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(start) + i * static_cast<std::int64_t>(delta);
    }
    if (y.count > 0) intStorer(y.type)(ints.data(), y.data, 0, ints.size());
  }
}

void prepareRange(Prep& prep) {
  for (int p = 0; p < 3; ++p) {
    prep.require(p);
    if (!isNumeric(prep.type(p))) prep.unsupported("non-numeric bounds");
  }
  if (!isNumeric(prep.outputType(0))) prep.unsupported("a non-numeric output");
  prep.kernel = &runRange;
}

void runShape(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  Dims shape;
  shape.push(static_cast<std::int64_t>(x.rank()));
  TensorValue& y = frame.out(step, 0, shape);
  std::array<std::int64_t, kMaxRank> dims{};
  for (std::size_t d = 0; d < x.rank(); ++d) dims[d] = x.shape[d];
  if (x.rank() > 0) intStorer(y.type)(dims.data(), y.data, 0, x.rank());
}

void prepareShape(Prep& prep) {
  prep.require(0);
  if (!isIntType(prep.outputType(0))) prep.unsupported(std::string(toString(prep.outputType(0))) + " output");
  prep.kernel = &runShape;
}

void runBandPart(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const auto& bounds = step.parametersAs<std::array<std::int64_t, 2>>();
  if (x.rank() < 2) throw KernelFault("x must have rank 2 or more");
  TensorValue& y = frame.out(step, 0, x.shape);
  if (x.count == 0) return;
  std::memcpy(y.data, x.data, x.byteSize());
  const std::int64_t rows = x.shape[x.rank() - 2], columns = x.shape[x.rank() - 1];
  const std::size_t size = x.elementSize();
  for (std::int64_t i = 0; i < x.count; ++i) {
    const std::int64_t n = i % columns, m = (i / columns) % rows;
    const bool inBand = (bounds[0] < 0 || m - n <= bounds[0]) && (bounds[1] < 0 || n - m <= bounds[1]);
    if (!inBand) std::memset(y.data + static_cast<std::size_t>(i) * size, 0, size);
  }
}

void prepareBandPart(Prep& prep) {
  requireSameType(prep);
  requireNumeric(prep, 0);
  prep.make<std::array<std::int64_t, 2>>() = {prep.intParam(1, -1), prep.intParam(2, -1)};
  prep.kernel = &runBandPart;
}

template <Kernel K>
void prepareSameType(Prep& prep) {
  requireSameType(prep);
  prep.kernel = K;
}

}  // namespace

void addTensorOperations(std::vector<OpDef>& defs) {
  defs.push_back({"const", {"val"}, &prepareView});
  defs.push_back({"identity", {"x"}, &prepareView});
  defs.push_back({"reshape", {"x", "shape"}, &prepareReshape});
  defs.push_back({"reshape_like", {"x", "ref_tensors", "begins", "ends", "end_masks"}, &prepareReshapeLike});
  defs.push_back({"squeeze", {"x", "axes"}, &prepareSameType<&runSqueeze>});
  defs.push_back({"expand_dims", {"x", "axes"}, &prepareSameType<&runExpandDims>});
  defs.push_back({"flatten2d", {"x", "axis"}, &prepareFlatten2d});
  defs.push_back({"transpose", {"x", "perm"}, &prepareSameType<&runTranspose>});
  defs.back().fuse = &fuseTranspose;
  defs.push_back({"slice_by_index",
                  {"x", "begin", "end", "stride", "begin_mask", "end_mask", "squeeze_mask"},
                  &prepareSliceByIndex});
  defs.push_back({"slice_by_size", {"x", "begin", "size"}, &prepareSameType<&runSliceBySize>});
  defs.push_back({"reverse", {"x", "axes"}, &prepareSameType<&runReverse>});
  defs.push_back({"reverse_sequence", {"x", "lengths", "seq_axis", "batch_axis"}, &prepareReverseSequence});
  defs.push_back({"concat", {"values", "axis", "interleave"}, &prepareConcat});
  defs.push_back({"stack", {"values", "axis"}, &prepareStack});
  defs.push_back({"split", {"x", "num_splits", "split_sizes", "axis"}, &prepareSplit});
  defs.push_back({"tile", {"x", "reps"}, &prepareSameType<&runTile>});
  defs.push_back({"fill", {"shape", "value"}, &prepareFill<0>});
  defs.push_back({"fill_like", {"ref_tensor", "value"}, &prepareFill<1>});
  defs.push_back({"range_1d", {"end", "start", "step"}, &prepareRange});
  defs.push_back({"shape", {"x"}, &prepareShape});
  defs.push_back({"band_part", {"x", "lower", "upper"}, &prepareBandPart});
}

}  // namespace platform::ml::program
