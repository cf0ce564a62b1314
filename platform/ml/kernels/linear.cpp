#include "platform/ml/kernels/linear.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/ml/kernels/gemm.h"

namespace platform::ml::kernels {

namespace {

constexpr std::size_t kMaxBatchRank = 8;

std::size_t extent(std::int64_t v) { return static_cast<std::size_t>(v); }

}  // namespace

namespace {

SmallShape checkLinear(Shape x, Shape weight) {
  if (x.empty() || weight.size() != 2 || x.back() != weight[1])
    throw KernelError("linear: input " + shapeText(x) + " does not match weight " +
                      shapeText(weight));
  SmallShape out(x);
  out[out.size() - 1] = weight[0];
  elementCount(out.span(), "linear");
  return out;
}

}  // namespace

std::vector<std::int64_t> linearOutputShape(Shape x, Shape weight) {
  return checkLinear(x, weight).vector();
}

namespace {

// x W^T computed as W x^T, so that the weight is the left operand, the one
// the product reads in place, and stored transposed, as y.
void linearProduct(const float* x, Shape xShape, const detail::GemmOperand& weight, Shape weightShape,
                   const float* bias, float* y, Activation activation, ThreadPool& pool) {
  checkLinear(xShape, weightShape);
  const std::size_t in = extent(weightShape[1]), out = extent(weightShape[0]);
  const std::size_t rows = in == 0 ? elementCount(xShape.first(xShape.size() - 1), "linear")
                                   : elementCount(xShape, "linear") / in;
  const detail::GemmOperand xOperand{x, std::max<std::size_t>(in, 1), true, nullptr};
  detail::gemmPacked(out, rows, in, weight, xOperand, y, std::max<std::size_t>(out, 1), {bias, nullptr, activation},
                     pool, true);
}

}  // namespace

void linear(const float* x, Shape xShape, const float* weight, Shape weightShape, const float* bias,
            float* y, Activation activation, ThreadPool& pool) {
  const std::size_t in = weightShape.size() == 2 ? extent(weightShape[1]) : 0;
  linearProduct(x, xShape, {weight, std::max<std::size_t>(in, 1), false, nullptr}, weightShape, bias, y, activation,
                pool);
}

void linear(const float* x, Shape xShape, const platform::dsp::HalfBits* weight, Shape weightShape,
            const float* bias, float* y, Activation activation, ThreadPool& pool) {
  const std::size_t in = weightShape.size() == 2 ? extent(weightShape[1]) : 0;
  linearProduct(x, xShape, {nullptr, std::max<std::size_t>(in, 1), false, weight}, weightShape, bias, y, activation,
                pool);
}

namespace {

struct MatmulLayout {
  std::size_t m = 0, n = 0, k = 0;
  SmallShape batch;  // broadcast batch shape
  SmallShape xBatch, yBatch;
  SmallShape output;
};

MatmulLayout matmulLayout(Shape x, Shape y, const MatmulParams& p) {
  if (x.empty() || y.empty())
    throw KernelError("matmul: operands must have rank >= 1, got " + shapeText(x) + " and " +
                      shapeText(y));
  elementCount(x, "matmul");
  elementCount(y, "matmul");
  MatmulLayout l;
  std::int64_t xm, xk, yk, yn;
  if (x.size() == 1) {
    xm = 1;
    xk = x[0];
  } else {
    xm = p.transposeX ? x[x.size() - 1] : x[x.size() - 2];
    xk = p.transposeX ? x[x.size() - 2] : x[x.size() - 1];
    l.xBatch = SmallShape(x.first(x.size() - 2));
  }
  if (y.size() == 1) {
    yk = y[0];
    yn = 1;
  } else {
    yk = p.transposeY ? y[y.size() - 1] : y[y.size() - 2];
    yn = p.transposeY ? y[y.size() - 2] : y[y.size() - 1];
    l.yBatch = SmallShape(y.first(y.size() - 2));
  }
  if (xk != yk)
    throw KernelError("matmul: inner dimensions differ in " + shapeText(x) + " and " + shapeText(y));
  const std::size_t rank = std::max(l.xBatch.size(), l.yBatch.size());
  if (rank > kMaxBatchRank) throw KernelError("matmul: too many batch dimensions");
  for (std::size_t i = 0; i < rank; ++i) l.batch.push(1);
  for (std::size_t i = 0; i < rank; ++i) {
    const std::size_t xi = i + l.xBatch.size(), yi = i + l.yBatch.size();
    const std::int64_t a = xi >= rank ? l.xBatch[xi - rank] : 1;
    const std::int64_t b = yi >= rank ? l.yBatch[yi - rank] : 1;
    if (a != b && a != 1 && b != 1)
      throw KernelError("matmul: batch dimensions of " + shapeText(x) + " and " + shapeText(y) +
                        " do not broadcast");
    l.batch[i] = a == 1 ? b : a;
  }
  l.m = extent(xm);
  l.k = extent(xk);
  l.n = extent(yn);
  l.output = l.batch;
  if (x.size() > 1) l.output.push(xm);
  if (y.size() > 1) l.output.push(yn);
  elementCount(l.output.span(), "matmul");
  return l;
}

// How BLAS reads one operand's matrices: transposed or not, the leading
// dimension, and per broadcast batch dimension the step between matrices in
// elements (0 where the operand broadcasts).
struct OperandLayout {
  bool trans = false;
  std::size_t ld = 1;
  std::array<std::size_t, kMaxBatchRank> batchStrides{};
};

// `strides` (one per dimension, in elements; empty when dense) of an operand
// whose logical matrix is rows x cols once the transpose flag is applied.
// Rank 1 operands are a row (x) or a column (y) vector.
OperandLayout operandLayout(Shape shape, Shape strides, bool transposed, bool isX,
                            const SmallShape& operandBatch, const SmallShape& batch) {
  SmallShape dense;
  if (strides.empty()) {
    SmallShape s(shape);
    std::int64_t stride = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
      s[i] = stride;
      stride *= std::max<std::int64_t>(shape[i], 1);
    }
    dense = s;
    strides = dense.span();
  }
  const std::size_t r = shape.size();
  std::size_t rows, cols;
  std::int64_t sr, sc;
  if (r == 1) {
    if (isX) {
      rows = 1, cols = extent(shape[0]), sr = 0, sc = strides[0];
    } else {
      rows = extent(shape[0]), cols = 1, sr = strides[0], sc = 0;
    }
  } else {
    rows = extent(shape[r - 2]), cols = extent(shape[r - 1]);
    sr = strides[r - 2], sc = strides[r - 1];
    if (transposed) {
      std::swap(rows, cols);
      std::swap(sr, sc);
    }
  }
  OperandLayout l;
  auto fits = [](std::int64_t stride, std::size_t least) {
    return stride >= 0 && static_cast<std::size_t>(stride) >= std::max<std::size_t>(least, 1);
  };
  if ((sc == 1 || cols <= 1) && (rows <= 1 || fits(sr, cols))) {
    l.trans = false;
    l.ld = rows <= 1 ? std::max<std::size_t>(cols, 1) : static_cast<std::size_t>(sr);
  } else if ((sr == 1 || rows <= 1) && (cols <= 1 || fits(sc, rows))) {
    l.trans = true;
    l.ld = cols <= 1 ? std::max<std::size_t>(rows, 1) : static_cast<std::size_t>(sc);
  } else {
    throw KernelError("matmul: an operand of " + shapeText(shape) + " with strides " +
                      shapeText(strides) + " has no unit stride in its matrices");
  }
  const std::size_t offset = batch.size() - operandBatch.size();
  for (std::size_t i = offset; i < batch.size(); ++i) {
    const std::int64_t e = operandBatch[i - offset];
    l.batchStrides[i] = e == 1 ? 0 : static_cast<std::size_t>(strides[i - offset]);
  }
  return l;
}

bool isDense(Shape shape, Shape strides) {
  if (strides.empty()) return true;
  std::int64_t stride = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    if (shape[i] != 1 && strides[i] != stride) return false;
    stride *= shape[i];
  }
  return true;
}

}  // namespace

std::vector<std::int64_t> matmulOutputShape(Shape x, Shape y, const MatmulParams& params) {
  return matmulLayout(x, y, params).output.vector();
}

void matmul(const float* x, Shape xShape, const float* y, Shape yShape, const float* bias,
            float* out, const MatmulParams& params, ThreadPool& pool) {
  matmulStrided(x, xShape, {}, y, yShape, {}, bias, out, params, pool);
}

void matmulStrided(const float* x, Shape xShape, Shape xStrides, const float* y, Shape yShape,
                   Shape yStrides, const float* bias, float* out, const MatmulParams& params,
                   ThreadPool& pool) {
  const MatmulLayout l = matmulLayout(xShape, yShape, params);
  if ((!xStrides.empty() && xStrides.size() != xShape.size()) ||
      (!yStrides.empty() && yStrides.size() != yShape.size()))
    throw KernelError("matmul: strides do not match the operands' ranks");
  const OperandLayout xl =
      operandLayout(xShape, xStrides, xShape.size() > 1 && params.transposeX, true, l.xBatch, l.batch);
  const OperandLayout yl =
      operandLayout(yShape, yStrides, yShape.size() > 1 && params.transposeY, false, l.yBatch, l.batch);
  const bool tx = xl.trans, ty = yl.trans;
  const std::size_t lda = xl.ld, ldb = yl.ld;
  const std::size_t ldc = std::max<std::size_t>(l.n, 1);
  const detail::Epilogue epilogue{nullptr, bias, params.activation};

  std::size_t batches = 1;
  for (auto e : l.batch.span()) batches *= extent(e);
  std::size_t yBatches = 1;
  for (auto e : l.yBatch.span()) yBatches *= extent(e);
  std::size_t xBatches = 1;
  for (auto e : l.xBatch.span()) xBatches *= extent(e);

  if (batches == 0 || l.m == 0 || l.n == 0) return;
  // One shared right-hand matrix and a dense left operand that is not
  // broadcast: stack the left matrices into one tall product.
  if (!tx && yBatches == 1 && xBatches == batches && isDense(xShape, xStrides)) {
    detail::gemmPacked(batches * l.m, l.n, l.k, {x, lda, false, nullptr}, {y, ldb, ty, nullptr}, out, ldc, epilogue,
                       pool);
    return;
  }

  const std::size_t rank = l.batch.size();
  const std::size_t oMatrix = l.m * l.n;
  auto offsets = [&](std::size_t index, std::size_t& xo, std::size_t& yo) {
    xo = yo = 0;
    for (std::size_t i = rank; i-- > 0;) {
      const std::size_t e = extent(l.batch[i]);
      const std::size_t idx = index % e;
      index /= e;
      xo += idx * xl.batchStrides[i];
      yo += idx * yl.batchStrides[i];
    }
  };
  if (batches >= pool.concurrency()) {
    pool.parallelFor(batches, pool.grainFor(batches), [&](std::size_t b0, std::size_t b1, unsigned) {
      for (std::size_t b = b0; b < b1; ++b) {
        std::size_t xo, yo;
        offsets(b, xo, yo);
        detail::gemmSerial(tx, ty, l.m, l.n, l.k, x + xo, lda, y + yo, ldb, out + b * oMatrix, ldc,
                           epilogue);
      }
    });
  } else {
    for (std::size_t b = 0; b < batches; ++b) {
      std::size_t xo, yo;
      offsets(b, xo, yo);
      detail::gemmPacked(l.m, l.n, l.k, {x + xo, lda, tx, nullptr}, {y + yo, ldb, ty, nullptr}, out + b * oMatrix,
                         ldc, epilogue, pool);
    }
  }
}

EinsumParams parseEinsum(std::string_view equation) {
  std::string eq;
  for (char c : equation)
    if (!std::isspace(static_cast<unsigned char>(c))) eq += c;
  const auto comma = eq.find(',');
  const auto arrow = eq.find("->");
  auto fail = [&]() -> EinsumParams {
    throw KernelError("einsum: unsupported equation \"" + std::string(equation) + "\"");
  };
  if (comma == std::string::npos || arrow == std::string::npos || arrow < comma) return fail();
  const std::string a = eq.substr(0, comma), b = eq.substr(comma + 1, arrow - comma - 1),
                    o = eq.substr(arrow + 2);
  for (const auto& term : {a, b, o})
    for (char c : term)
      if (!std::isalpha(static_cast<unsigned char>(c))) return fail();
  auto distinct = [](const std::string& s) {
    std::string t = s;
    std::sort(t.begin(), t.end());
    return std::adjacent_find(t.begin(), t.end()) == t.end();
  };
  if (a.size() == 4 && b.size() == 4 && o.size() == 4) {
    // n c h w , n w h u -> n c h u
    const std::string all = a + b[3];
    if (distinct(all) && b[0] == a[0] && b[1] == a[3] && b[2] == a[2] && o[0] == a[0] &&
        o[1] == a[1] && o[2] == a[2] && o[3] == b[3])
      return {4};
  } else if (a.size() == 3 && b.size() == 3 && o.size() == 3) {
    // c h w , w h u -> c h u
    const std::string all = a + b[2];
    if (distinct(all) && b[0] == a[2] && b[1] == a[1] && o[0] == a[0] && o[1] == a[1] &&
        o[2] == b[2])
      return {3};
  }
  return fail();
}

namespace {

SmallShape checkEinsum(Shape a, Shape b, const EinsumParams& params) {
  const auto r = static_cast<std::size_t>(params.rank);
  if ((r != 3 && r != 4) || a.size() != r || b.size() != r)
    throw KernelError("einsum: operands " + shapeText(a) + " and " + shapeText(b) +
                      " do not have the equation's rank");
  elementCount(a, "einsum");
  elementCount(b, "einsum");
  auto join = [&](std::int64_t p, std::int64_t q) -> std::int64_t {
    if (p != q && p != 1 && q != 1)
      throw KernelError("einsum: batch dimensions of " + shapeText(a) + " and " + shapeText(b) +
                        " do not broadcast");
    return p == 1 ? q : p;
  };
  // a = [B?, C, H, W1], b = [B?, W1, H, W2]
  const std::size_t o = r - 3;
  if (a[o + 2] != b[o]) throw KernelError("einsum: contracted dimensions differ");
  SmallShape out;
  if (r == 4) out.push(join(a[0], b[0]));
  out.push(a[o]);
  out.push(join(a[o + 1], b[o + 1]));
  out.push(b[o + 2]);
  return out;
}

}  // namespace

std::vector<std::int64_t> einsumOutputShape(Shape a, Shape b, const EinsumParams& params) {
  return checkEinsum(a, b, params).vector();
}

void einsum(const float* a, Shape aShape, const float* b, Shape bShape, float* out,
            const EinsumParams& params, ThreadPool& pool) {
  const SmallShape outShape = checkEinsum(aShape, bShape, params);
  const std::size_t o = static_cast<std::size_t>(params.rank) - 3;
  const std::size_t batch = o ? extent(outShape[0]) : 1;
  const std::size_t c = extent(aShape[o]), w1 = extent(aShape[o + 2]), w2 = extent(bShape[o + 2]);
  const std::size_t h = extent(outShape[o + 1]);
  const std::size_t ha = extent(aShape[o + 1]), hb = extent(bShape[o + 1]);
  const std::size_t ba = o ? extent(aShape[0]) : 1, bb = o ? extent(bShape[0]) : 1;
  if (batch * h * c * w2 == 0) return;
  // Matrix (n, h) of a: rows c with stride H*W1; of b: rows w1 with stride H*W2.
  auto run = [&](std::size_t index, bool parallel) {
    const std::size_t n = index / h, hh = index % h;
    const float* am = a + (ba == 1 ? 0 : n) * c * ha * w1 + (ha == 1 ? 0 : hh) * w1;
    const float* bm = b + (bb == 1 ? 0 : n) * w1 * hb * w2 + (hb == 1 ? 0 : hh) * w2;
    float* om = out + n * c * h * w2 + hh * w2;
    const std::size_t lda = std::max<std::size_t>(ha * w1, 1), ldb = std::max<std::size_t>(hb * w2, 1);
    if (parallel)
      detail::gemm(false, false, c, w2, w1, am, lda, bm, ldb, om, h * w2, {}, pool);
    else
      detail::gemmSerial(false, false, c, w2, w1, am, lda, bm, ldb, om, h * w2, {});
  };
  const std::size_t count = batch * h;
  if (count >= pool.concurrency())
    pool.parallelFor(count, pool.grainFor(count), [&](std::size_t i0, std::size_t i1, unsigned) {
      for (std::size_t i = i0; i < i1; ++i) run(i, false);
    });
  else
    for (std::size_t i = 0; i < count; ++i) run(i, true);
}

}  // namespace platform::ml::kernels
