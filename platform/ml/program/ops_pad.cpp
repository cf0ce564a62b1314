// pad (constant, reflect and replicate modes), and the relative shift of
// attention with relative positions that a pad starts and three reshapes and
// slices finish, run as one step.
#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/ml/program/kernel_support.h"

namespace platform::ml::program {

namespace {

using namespace detail;

struct PadParams {
  enum class Mode { constant, reflect, replicate } mode = Mode::constant;
  double value = 0.0;
};

void runPad(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<PadParams>();
  const TensorValue& x = frame.in(step, 0);
  const std::vector<std::int64_t> pad = toInts(frame.in(step, 1));
  const std::size_t rank = x.rank();
  if (pad.size() % 2 != 0 || pad.size() / 2 > rank) {
    throw KernelFault("pad has " + std::to_string(pad.size()) + " entries for rank " + std::to_string(rank));
  }
  const std::size_t first = rank - pad.size() / 2;
  Dims shape = x.shape;
  std::vector<std::vector<std::int64_t>> source(rank);  // per dimension: input index per output index, -1 for fill
  for (std::size_t d = 0; d < rank; ++d) {
    const std::int64_t before = d >= first ? pad[2 * (d - first)] : 0;
    const std::int64_t after = d >= first ? pad[2 * (d - first) + 1] : 0;
    const std::int64_t n = x.shape[d];
    if (before < 0 || after < 0) throw KernelFault("negative padding");
    if ((before > 0 || after > 0) && p.mode != PadParams::Mode::constant) {
      if (p.mode == PadParams::Mode::reflect && (before >= n || after >= n)) {
        throw KernelFault("reflect padding of " + std::to_string(std::max(before, after)) + " needs a dimension above " +
                          std::to_string(std::max(before, after)) + ", got " + std::to_string(n));
      }
      if (n == 0) throw KernelFault("cannot pad an empty dimension by replication");
    }
    shape[d] = n + before + after;
    auto& map = source[d];
    map.resize(static_cast<std::size_t>(shape[d]));
    for (std::int64_t o = 0; o < shape[d]; ++o) {
      std::int64_t i = o - before;
      if (i < 0 || i >= n) {
        switch (p.mode) {
          case PadParams::Mode::constant: i = -1; break;
          case PadParams::Mode::reflect: i = i < 0 ? -i : 2 * (n - 1) - i; break;
          case PadParams::Mode::replicate: i = i < 0 ? 0 : n - 1; break;
        }
      }
      map[static_cast<std::size_t>(o)] = i;
    }
  }
  TensorValue& y = frame.out(step, 0, shape);
  const auto fill = elementBytes(x.type, p.value);
  const std::size_t size = x.elementSize();
  const Strides dense = denseStrides(x.shape);
  std::array<std::int64_t, kMaxRank> index{};
  for (std::int64_t o = 0; o < y.count; ++o) {
    std::int64_t at = 0;
    bool inside = true;
    for (std::size_t d = 0; d < rank; ++d) {
      const std::int64_t i = source[d][static_cast<std::size_t>(index[d])];
      inside = inside && i >= 0;
      at += i * dense[d];
    }
    std::memcpy(y.data + static_cast<std::size_t>(o) * size,
                inside ? x.data + static_cast<std::size_t>(at) * size : fill.data(), size);
    for (int d = static_cast<int>(rank) - 1; d >= 0; --d) {
      if (++index[static_cast<std::size_t>(d)] < shape[static_cast<std::size_t>(d)]) break;
      index[static_cast<std::size_t>(d)] = 0;
    }
  }
}

void preparePad(Prep& prep) {
  requireSameType(prep);
  requireNumeric(prep, 0);
  prep.require(1);
  auto& p = prep.make<PadParams>();
  const std::string mode = prep.stringParam(2, "constant");
  if (mode == "constant") {
    p.mode = PadParams::Mode::constant;
  } else if (mode == "reflect") {
    p.mode = PadParams::Mode::reflect;
  } else if (mode == "replicate") {
    p.mode = PadParams::Mode::replicate;
  } else {
    prep.unsupported("mode '" + mode + "'");
  }
  p.value = prep.floatParam(3, 0.0);
  prep.kernel = &runPad;
}

// The relative shift of attention with relative positions, written as
// pad(one zero column in front) -> reshape [.., C + 1, R] -> drop the first
// row -> reshape [.., R, C] -> keep the first K columns, over x [.., R, C].
// Row i of the result is a window of the padded matrix read flat, from
// i * C + R on: one step copies the windows instead of writing the padded,
// sliced and reshaped copies (each as large as x) out in turn.
struct RelativeShift {
  Dims input;  // [.., R, C]
  std::int64_t rows = 0, columns = 0, kept = 0;
};

bool sameDims(const Dims& a, const Dims& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t d = 0; d < a.size(); ++d) {
    if (a[d] != b[d]) return false;
  }
  return true;
}

void runRelativeShift(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<RelativeShift>();
  const TensorValue& x = frame.in(step, 0);
  const std::size_t rank = x.rank();
  if (!sameDims(x.shape, p.input)) {
    throw KernelFault("relative shift of " + dimsText(x.shape) + " planned for " + dimsText(p.input));
  }
  Dims shape = x.shape;
  shape[rank - 1] = p.kept;
  TensorValue& y = frame.out(step, 0, shape);
  const auto size = static_cast<std::size_t>(x.elementSize());
  const auto rows = static_cast<std::size_t>(p.rows), columns = static_cast<std::size_t>(p.columns),
             kept = static_cast<std::size_t>(p.kept);
  const std::size_t matrices = rows == 0 || columns == 0 ? 0 : static_cast<std::size_t>(x.count) / (rows * columns);
  const auto zero = elementBytes(x.type, 0.0);
  for (std::size_t m = 0; m < matrices; ++m) {
    const std::byte* from = x.data + m * rows * columns * size;
    std::byte* to = y.data + m * rows * kept * size;
    for (std::size_t i = 0; i < rows; ++i) {
      // Position q of the padded matrix read flat is row q / (C + 1),
      // column q % (C + 1) - 1 of x, the zero column where that is -1.
      std::size_t q = i * columns + rows;
      for (std::size_t j = 0; j < kept;) {
        const std::size_t r = q / (columns + 1), c = q % (columns + 1);
        if (c == 0) {
          std::memcpy(to + (i * kept + j) * size, zero.data(), size);
          ++j;
          ++q;
          continue;
        }
        const std::size_t n = std::min(kept - j, columns + 1 - c);
        std::memcpy(to + (i * kept + j) * size, from + (r * columns + c - 1) * size, n * size);
        j += n;
        q += n;
      }
    }
  }
}

// A reshape of the chain to `to` (its shape known at load).
bool reshapesTo(const Step& step, const Dims& to, const std::vector<const TensorValue*>& known) {
  if (step.operation->type != "reshape" || step.count(1) != 1) return false;
  const TensorValue* shape = known[step.operands[step.parameterStart[1]]];
  if (shape == nullptr || shape->isString() || !isNumeric(shape->type)) return false;
  const std::vector<std::int64_t> dims = toInts(*shape);
  if (dims.size() != to.size()) return false;
  for (std::size_t d = 0; d < dims.size(); ++d) {
    if (dims[d] != to[d]) return false;
  }
  return true;
}

// A slice of the chain over `from` that reads `to` starting at `offset`,
// densely: whole rows of `from`, nothing skipped within them.
bool slicesTo(const Step& step, const Dims& from, const Dims& to, std::int64_t offset,
              const std::vector<const TensorValue*>& known) {
  if (step.operation->type != "slice_by_index") return false;
  const auto region = constantSliceRegion(from, step, known, 1);
  if (!region || region->offset != offset || !sameDims(region->shape, to)) return false;
  const Strides dense = denseStrides(from);
  for (std::size_t d = 0; d < to.size(); ++d) {
    if (to[d] > 1 && region->strides[d] != dense[d]) return false;
  }
  return true;
}

std::size_t fuseRelativeShift(Step& producer, const std::vector<const Step*>& chain,
                              const std::vector<const TensorValue*>& known) {
  const auto& pad = producer.parametersAs<PadParams>();
  if (chain.size() < 4 || producer.kernel != &runPad || pad.mode != PadParams::Mode::constant || pad.value != 0.0 ||
      producer.count(1) != 1) {
    return 0;
  }
  const Dims& padded = producer.declaredShapes[0];
  const std::size_t rank = padded.size();
  if (rank < 2) return 0;
  for (std::size_t d = 0; d < rank; ++d) {
    if (padded[d] < 0) return 0;
  }
  const TensorValue* amounts = known[producer.operands[producer.parameterStart[1]]];
  if (amounts == nullptr || amounts->isString() || !isNumeric(amounts->type)) return 0;
  const std::vector<std::int64_t> pads = toInts(*amounts);
  if (pads.size() < 2 || pads.size() % 2 != 0 || pads.size() / 2 > rank) return 0;
  for (std::size_t k = 0; k + 2 < pads.size(); ++k) {
    if (pads[k] != 0) return 0;
  }
  if (pads[pads.size() - 2] != 1 || pads[pads.size() - 1] != 0) return 0;
  const std::int64_t rows = padded[rank - 2], columns = padded[rank - 1] - 1;
  if (rows < 1 || columns < 1) return 0;
  Dims tall = padded, dropped = padded, wide = padded;
  tall[rank - 2] = columns + 1;
  tall[rank - 1] = rows;
  dropped[rank - 2] = columns;
  dropped[rank - 1] = rows;
  wide[rank - 2] = rows;
  wide[rank - 1] = columns;
  if (!reshapesTo(*chain[0], tall, known) || !slicesTo(*chain[1], tall, dropped, rows, known) ||
      !reshapesTo(*chain[2], wide, known) || chain[3]->operation->type != "slice_by_index") {
    return 0;
  }
  const Dims& result = chain[3]->declaredShapes[0];
  if (result.size() != rank || result[rank - 1] < 0 || result[rank - 1] > columns) return 0;
  Dims kept = wide;
  kept[rank - 1] = result[rank - 1];
  if (!slicesTo(*chain[3], wide, kept, 0, known)) return 0;
  auto shift = std::make_shared<RelativeShift>();
  shift->input = wide;
  shift->rows = rows;
  shift->columns = columns;
  shift->kept = kept[rank - 1];
  producer.parameters = std::move(shift);
  producer.kernel = &runRelativeShift;
  return 4;
}

}  // namespace

void addPadOperations(std::vector<OpDef>& defs) {
  defs.push_back({"pad", {"x", "pad", "mode", "constant_val"}, &preparePad});
  defs.back().fuseChain = &fuseRelativeShift;
}

}  // namespace platform::ml::program
