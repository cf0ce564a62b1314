// Rearrangements between channels, space and batch (depth_to_space and its
// inverse in the channel-major block order, pixel_shuffle and its inverse in
// the channel-minor one, space_to_batch, batch_to_space) and overlapping
// windows along an axis. Each is one strided gather over a view of the
// input; only the batch moves pad or crop element by element.
#include <cstring>

#include "platform/ml/program/kernel_support.h"

namespace platform::ml::program {

namespace {

using namespace detail;

std::int64_t positiveFactor(const Step& step, Frame& frame, int parameter) {
  const TensorValue& v = frame.in(step, parameter);
  if (v.count != 1) throw KernelFault("a block size that is not one integer");
  const std::int64_t f = v.integer(0);
  if (f <= 0) throw KernelFault("block size " + std::to_string(f));
  return f;
}

// Mode 0: depth_to_space, 1: pixel_shuffle, 2: space_to_depth, 3: pixel_unshuffle.
template <int Mode>
void runBlockRearrange(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  if (x.rank() != 4) throw KernelFault("input of rank " + std::to_string(x.rank()) + " where 4 is needed");
  const std::int64_t b = positiveFactor(step, frame, 1);
  const std::int64_t n = x.shape[0], c = x.shape[1], h = x.shape[2], w = x.shape[3];
  Dims view, out;
  Strides strides{};
  if constexpr (Mode <= 1) {
    if (c % (b * b) != 0) throw KernelFault(std::to_string(c) + " channels do not split into blocks of " + std::to_string(b));
    const std::int64_t co = c / (b * b);
    // Result dimensions (n, co, h, i, w, j).
    view = dimsOf({n, co, h, b, w, b});
    const std::int64_t hw = h * w;
    if constexpr (Mode == 0) {  // channel = (i * b + j) * co + co_index
      strides = {c * hw, hw, w, b * co * hw, 1, co * hw};
    } else {  // channel = co_index * b * b + i * b + j
      strides = {c * hw, b * b * hw, w, b * hw, 1, hw};
    }
    out = dimsOf({n, co, h * b, w * b});
  } else {
    if (h % b != 0 || w % b != 0) {
      throw KernelFault(dimsText(x.shape) + " does not split into blocks of " + std::to_string(b));
    }
    const std::int64_t ho = h / b, wo = w / b;
    if constexpr (Mode == 2) {  // result (n, i, j, c, ho, wo)
      view = dimsOf({n, b, b, c, ho, wo});
      strides = {c * h * w, w, 1, h * w, b * w, b};
    } else {  // result (n, c, i, j, ho, wo)
      view = dimsOf({n, c, b, b, ho, wo});
      strides = {c * h * w, h * w, w, 1, b * w, b};
    }
    out = dimsOf({n, c * b * b, ho, wo});
  }
  TensorValue& y = frame.out(step, 0, out);
  gatherStrided(x.data, 0, strides, view, y.data, x.elementSize());
}

void runSlidingWindows(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const std::int64_t axis = normalizeAxis(frame.in(step, 1).integer(0), x.rank());
  const std::int64_t size = positiveFactor(step, frame, 2);
  const std::int64_t stride = frame.optional(step, 3) != nullptr ? positiveFactor(step, frame, 3) : 1;
  if (x.rank() + 1 > kMaxRank) throw KernelFault("a result of rank past 10");
  const std::int64_t length = x.shape[static_cast<std::size_t>(axis)];
  const std::int64_t windows = length < size ? 0 : (length - size) / stride + 1;
  const Strides in = denseStrides(x.shape);
  Dims shape;
  Strides strides{};
  std::size_t r = 0;
  for (std::size_t d = 0; d < x.rank(); ++d) {
    if (static_cast<std::int64_t>(d) == axis) {
      shape.push(windows);
      strides[r++] = in[d] * stride;
      shape.push(size);
      strides[r++] = in[d];
    } else {
      shape.push(x.shape[d]);
      strides[r++] = in[d];
    }
  }
  TensorValue& y = frame.out(step, 0, shape);
  gatherStrided(x.data, 0, strides, shape, y.data, x.elementSize());
}

// space_to_batch and batch_to_space over the last one or two dimensions:
// batch index (block offset) * n + b, block offset = i * bw + j.
template <bool ToBatch>
void runBatchSpace(const Step& step, Frame& frame) {
  const TensorValue& x = frame.in(step, 0);
  const std::vector<std::int64_t> block = toInts(frame.in(step, 1));
  const std::vector<std::int64_t> edges = toInts(frame.in(step, 2));
  const std::size_t spatial = block.size();
  if ((spatial != 1 && spatial != 2) || x.rank() != spatial + 2 || edges.size() != 2 * spatial) {
    throw KernelFault("input " + dimsText(x.shape) + " with " + std::to_string(spatial) + " block sizes");
  }
  std::int64_t bh = 1, bw = block[0], before[2] = {0, edges[0]}, after[2] = {0, edges[1]};
  std::int64_t h = 1, w = x.shape[2];
  if (spatial == 2) {
    bh = block[0];
    bw = block[1];
    before[0] = edges[0];
    after[0] = edges[1];
    before[1] = edges[2];
    after[1] = edges[3];
    h = x.shape[2];
    w = x.shape[3];
  }
  if (bh <= 0 || bw <= 0) throw KernelFault("a block size below 1");
  for (std::size_t k = 0; k < 2; ++k) {
    if (before[k] < 0 || after[k] < 0) throw KernelFault("a negative padding or crop");
  }
  const std::int64_t c = x.shape[1];
  const std::size_t size = x.elementSize();
  // Positions in the padded (space) frame: rows ph, columns pw.
  std::int64_t n, ph, pw, oh, ow;  // batch of the space side, padded sizes, batch-side block grid
  if constexpr (ToBatch) {
    n = x.shape[0];
    ph = h + before[0] + after[0];
    pw = w + before[1] + after[1];
    if (ph % bh != 0 || pw % bw != 0) throw KernelFault("padded size does not split into blocks");
    oh = ph / bh;
    ow = pw / bw;
  } else {
    if (x.shape[0] % (bh * bw) != 0) throw KernelFault("batch does not split into blocks");
    n = x.shape[0] / (bh * bw);
    oh = h;
    ow = w;
    ph = h * bh;
    pw = w * bw;
    if (before[0] + after[0] > ph || before[1] + after[1] > pw) throw KernelFault("crops larger than the input");
  }
  Dims batchShape, spaceShape;  // batch side [bh*bw*n, c, oh, ow]; space side [n, c, rows, columns]
  const std::int64_t rows = ph - before[0] - after[0], columns = pw - before[1] - after[1];
  batchShape.push(bh * bw * n);
  batchShape.push(c);
  spaceShape.push(n);
  spaceShape.push(c);
  if (spatial == 2) {
    batchShape.push(oh);
    spaceShape.push(rows);
  }
  batchShape.push(ow);
  spaceShape.push(columns);
  TensorValue& y = frame.out(step, 0, ToBatch ? batchShape : spaceShape);
  if constexpr (ToBatch) std::memset(y.data, 0, y.byteSize());
  std::byte* batchData = ToBatch ? y.data : x.data;
  std::byte* spaceData = ToBatch ? x.data : y.data;
  for (std::int64_t i = 0; i < bh; ++i) {
    for (std::int64_t j = 0; j < bw; ++j) {
      for (std::int64_t b = 0; b < n; ++b) {
        const std::int64_t batch = (i * bw + j) * n + b;
        for (std::int64_t ch = 0; ch < c; ++ch) {
          for (std::int64_t r = 0; r < oh; ++r) {
            const std::int64_t sr = r * bh + i - before[0];
            if (sr < 0 || sr >= rows) continue;
            for (std::int64_t q = 0; q < ow; ++q) {
              const std::int64_t sc = q * bw + j - before[1];
              if (sc < 0 || sc >= columns) continue;
              const std::int64_t batchIndex = ((batch * c + ch) * oh + r) * ow + q;
              const std::int64_t spaceIndex = ((b * c + ch) * rows + sr) * columns + sc;
              std::byte* to = (ToBatch ? batchData : spaceData) + (ToBatch ? batchIndex : spaceIndex) * size;
              const std::byte* from = (ToBatch ? spaceData : batchData) + (ToBatch ? spaceIndex : batchIndex) * size;
              std::memcpy(to, from, size);
            }
          }
        }
      }
    }
  }
}

template <Kernel K>
void prepareRearrange(Prep& prep) {
  prep.require(0);
  if (prep.type(0) == ElementType::string || prep.type(0) != prep.outputType(0)) {
    prep.unsupported(std::string(toString(prep.type(0))) + " 'x'");
  }
  prep.require(1);
  prep.kernel = K;
}

template <Kernel K>
void prepareWithThree(Prep& prep) {
  prepareRearrange<K>(prep);
  prep.require(2);
}

}  // namespace

void addSpaceOperations(std::vector<OpDef>& defs) {
  defs.push_back({"depth_to_space", {"x", "block_size"}, &prepareRearrange<&runBlockRearrange<0>>});
  defs.push_back({"pixel_shuffle", {"x", "upscale_factor"}, &prepareRearrange<&runBlockRearrange<1>>});
  defs.push_back({"space_to_depth", {"x", "block_size"}, &prepareRearrange<&runBlockRearrange<2>>});
  defs.push_back({"pixel_unshuffle", {"x", "downscale_factor"}, &prepareRearrange<&runBlockRearrange<3>>});
  defs.push_back({"sliding_windows", {"x", "axis", "size", "stride"}, &prepareWithThree<&runSlidingWindows>});
  defs.push_back({"space_to_batch", {"x", "block_shape", "paddings"}, &prepareWithThree<&runBatchSpace<true>>});
  defs.push_back({"batch_to_space", {"x", "block_shape", "crops"}, &prepareWithThree<&runBatchSpace<false>>});
}

}  // namespace platform::ml::program
