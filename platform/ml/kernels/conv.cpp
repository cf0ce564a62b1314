#include "platform/ml/kernels/conv.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/ml/kernels/activation.h"
#include "platform/ml/kernels/gemm.h"
#include "platform/ml/kernels/spatial.h"
#include "platform/ml/kernels/vector_math.h"

namespace platform::ml::kernels {

namespace {

using detail::Spatial;

using detail::sz;

// Floats of im2col scratch one task aims for: the block stays in L2.
constexpr std::size_t kTileFloats = 1 << 16;

// Output channels per group up to which a convolution of one input channel
// per group runs the direct kernel: each output channel reads its input
// plane once per tap, which beats a product whose rows are that few.
constexpr std::size_t kDepthwiseMultiplier = 4;

struct ConvLayout {
  std::size_t batch = 0, inChannels = 0, outChannels = 0, groups = 1;
  std::size_t inPerGroup = 0, outPerGroup = 0;
  Spatial g;
  SmallShape outShape;

  // Groups equal to the input channels, each making one output channel or a
  // few: the direct kernel. One input channel feeding many output channels
  // (a filter bank over a signal) is a product like any other convolution.
  bool depthwise() const { return inPerGroup == 1 && outPerGroup <= kDepthwiseMultiplier; }
  bool pointwise() const {
    for (int i = 0; i < 3; ++i)
      if (g.kernel[i] != 1 || g.stride[i] != 1 || g.padBegin[i] != 0 || g.padEnd[i] != 0)
        return false;
    return true;
  }
};

ConvLayout convLayout(Shape x, Shape w, const ConvParams& p) {
  if (x.size() < 3 || x.size() > 5 || w.size() != x.size())
    throw KernelError("conv: input " + shapeText(x) + " and weight " + shapeText(w) +
                      " must both have rank 3 to 5");
  elementCount(x, "conv");
  elementCount(w, "conv");
  ConvLayout l;
  if (p.groups < 1 || x[1] % p.groups != 0 || w[0] % p.groups != 0 || w[1] * p.groups != x[1])
    throw KernelError("conv: channels of input " + shapeText(x) + " and weight " + shapeText(w) +
                      " do not match groups " + std::to_string(p.groups));
  l.batch = sz(x[0]);
  l.inChannels = sz(x[1]);
  l.outChannels = sz(w[0]);
  l.groups = sz(p.groups);
  l.inPerGroup = l.inChannels / l.groups;
  l.outPerGroup = l.outChannels / l.groups;
  l.g = detail::windowGeometry("conv", x.subspan(2), w.subspan(2), p.strides, p.dilations,
                               p.padType, p.pad, false);
  l.outShape.push(x[0]);
  l.outShape.push(w[0]);
  for (std::size_t i = 3 - l.g.rank; i < 3; ++i) l.outShape.push(l.g.out[i]);
  elementCount(l.outShape.span(), "conv");
  return l;
}

// Columns of one im2col tile, chosen so a tile fits kTileFloats and there
// are a few tiles per thread.
std::size_t convTile(const ConvLayout& l, std::size_t threads) {
  const std::size_t rows = l.inPerGroup * l.g.kernelCount();
  const std::size_t outCount = l.g.outCount();
  std::size_t tile = std::max<std::size_t>(kTileFloats / std::max<std::size_t>(rows, 1), 16);
  const std::size_t planes = std::max<std::size_t>(l.batch * l.groups, 1);
  const std::size_t wanted = 2 * threads;
  if (planes < wanted) {
    const std::size_t perPlane = (wanted + planes - 1) / planes;
    tile = std::min(tile, std::max<std::size_t>((outCount + perPlane - 1) / perPlane, 16));
  }
  return std::max<std::size_t>(std::min(tile, outCount), 1);
}

enum class ConvPath { depthwise, pointwise, im2col };

ConvPath convPath(const ConvLayout& l) {
  if (l.pointwise()) return ConvPath::pointwise;
  if (l.depthwise()) return ConvPath::depthwise;
  return ConvPath::im2col;
}

// y[i] += w * x[i * stride] for i in [0, n).
KV_MULTIVERSION
void axpyStrided(float* __restrict y, const float* __restrict x, float w, std::size_t n,
                 std::size_t stride) {
  if (stride == 1) {
    for (std::size_t i = 0; i < n; ++i) y[i] += w * x[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) y[i] += w * x[i * stride];
  }
}

// Output index range [lo, hi) along one dimension for which
// o * stride + offset lands inside [0, in).
inline void validRange(std::int64_t offset, std::int64_t stride, std::int64_t in, std::int64_t out,
                       std::int64_t& lo, std::int64_t& hi) {
  // o * stride + offset >= 0  ->  o >= ceil(-offset / stride)
  lo = offset >= 0 ? 0 : (-offset + stride - 1) / stride;
  // o * stride + offset <= in - 1  ->  o <= floor((in - 1 - offset) / stride)
  const std::int64_t top = in - 1 - offset;
  hi = top < 0 ? 0 : top / stride + 1;
  lo = std::min(lo, out);
  hi = std::clamp(hi, lo, out);
}

// One output channel of a depthwise convolution: every tap adds a shifted,
// scaled copy of the input plane (contiguous along the last dimension when
// the stride is 1), so the inner loop is a vectorised multiply-add.
void depthwisePlane(const float* x, const float* w, float bias, float* y, const Spatial& g) {
  const std::size_t outPlane = g.outCount();
  std::fill(y, y + outPlane, bias);
  const std::int64_t inH = g.in[1], inW = g.in[2];
  for (std::int64_t kd = 0; kd < g.kernel[0]; ++kd) {
    std::int64_t d0, d1;
    validRange(kd * g.dilation[0] - g.padBegin[0], g.stride[0], g.in[0], g.out[0], d0, d1);
    for (std::int64_t kh = 0; kh < g.kernel[1]; ++kh) {
      std::int64_t h0, h1;
      validRange(kh * g.dilation[1] - g.padBegin[1], g.stride[1], inH, g.out[1], h0, h1);
      for (std::int64_t kw = 0; kw < g.kernel[2]; ++kw) {
        const std::int64_t offW = kw * g.dilation[2] - g.padBegin[2];
        std::int64_t w0, w1;
        validRange(offW, g.stride[2], inW, g.out[2], w0, w1);
        if (w0 >= w1) continue;
        const float tap = w[(kd * g.kernel[1] + kh) * g.kernel[2] + kw];
        for (std::int64_t od = d0; od < d1; ++od) {
          const std::int64_t id = od * g.stride[0] + kd * g.dilation[0] - g.padBegin[0];
          for (std::int64_t oh = h0; oh < h1; ++oh) {
            const std::int64_t ih = oh * g.stride[1] + kh * g.dilation[1] - g.padBegin[1];
            const float* row = x + (id * inH + ih) * inW + w0 * g.stride[2] + offW;
            float* outRow = y + (od * g.out[1] + oh) * g.out[2] + w0;
            axpyStrided(outRow, row, tap, sz(w1 - w0), sz(g.stride[2]));
          }
        }
      }
    }
  }
}

// Rows [p0, p1) of the transposed im2col matrix: row p holds the receptive
// field of output position p, ordered (channel, kd, kh, kw) like the weight.
void im2colRows(const float* x, const Spatial& g, std::size_t channels, std::size_t p0,
                std::size_t p1, float* col) {
  const std::size_t rowLength = channels * g.kernelCount();
  const std::int64_t inH = g.in[1], inW = g.in[2];
  const std::size_t plane = g.inCount();
  for (std::size_t p = p0; p < p1; ++p) {
    const auto pi = static_cast<std::int64_t>(p);
    const std::int64_t ow = pi % g.out[2], oh = (pi / g.out[2]) % g.out[1],
                       od = pi / (g.out[2] * g.out[1]);
    const std::int64_t bd = od * g.stride[0] - g.padBegin[0];
    const std::int64_t bh = oh * g.stride[1] - g.padBegin[1];
    const std::int64_t bw = ow * g.stride[2] - g.padBegin[2];
    float* out = col + (p - p0) * rowLength;
    for (std::size_t c = 0; c < channels; ++c) {
      const float* xc = x + c * plane;
      for (std::int64_t kd = 0; kd < g.kernel[0]; ++kd) {
        const std::int64_t id = bd + kd * g.dilation[0];
        const bool dIn = id >= 0 && id < g.in[0];
        for (std::int64_t kh = 0; kh < g.kernel[1]; ++kh) {
          const std::int64_t ih = bh + kh * g.dilation[1];
          if (!dIn || ih < 0 || ih >= inH) {
            std::fill(out, out + g.kernel[2], 0.0f);
            out += g.kernel[2];
            continue;
          }
          const float* row = xc + (id * inH + ih) * inW;
          for (std::int64_t kw = 0; kw < g.kernel[2]; ++kw) {
            const std::int64_t iw = bw + kw * g.dilation[2];
            *out++ = iw >= 0 && iw < inW ? row[iw] : 0.0f;
          }
        }
      }
    }
  }
}

}  // namespace

std::vector<std::int64_t> convOutputShape(Shape x, Shape weight, const ConvParams& params) {
  return convLayout(x, weight, params).outShape.vector();
}

std::size_t convWorkspaceSize(Shape x, Shape weight, const ConvParams& params, ThreadPool& pool) {
  const ConvLayout l = convLayout(x, weight, params);
  if (convPath(l) != ConvPath::im2col) return 0;
  return convTile(l, pool.concurrency()) * l.inPerGroup * l.g.kernelCount() * pool.concurrency();
}

namespace {

// A 1x1 convolution of one group: per image, W [C_out, C_in] (read in place)
// times x [C_in, plane], or the stored [plane, C_in] read transposed.
void pointwiseProducts(const float* x, const ConvLayout& l, bool channelsLast, const detail::GemmOperand& weight,
                       const float* bias, float* y, Activation activation, ThreadPool& pool) {
  const std::size_t plane = l.g.inCount();
  if (l.batch * l.outChannels * plane == 0) return;
  const std::size_t ld = channelsLast ? std::max<std::size_t>(l.inChannels, 1) : plane;
  for (std::size_t n = 0; n < l.batch; ++n) {
    const detail::GemmOperand b{x + n * plane * l.inChannels, ld, channelsLast, nullptr};
    detail::gemmPacked(l.outChannels, plane, l.inChannels, weight, b, y + n * l.outChannels * plane, plane,
                       {bias, nullptr, activation}, pool);
  }
}

}  // namespace

bool convChannelsLast(const float* x, Shape xShape, const float* weight, Shape weightShape,
                      const float* bias, float* y, const ConvParams& params, ThreadPool& pool) {
  const ConvLayout l = convLayout(xShape, weightShape, params);
  if (!l.pointwise() || l.groups != 1) return false;
  pointwiseProducts(x, l, true, {weight, std::max<std::size_t>(l.inChannels, 1), false, nullptr}, bias, y,
                    params.activation, pool);
  return true;
}

bool convPointwise(const float* x, Shape xShape, bool channelsLast, const platform::dsp::HalfBits* weight,
                   Shape weightShape, const float* bias, float* y, const ConvParams& params,
                   ThreadPool& pool) {
  const ConvLayout l = convLayout(xShape, weightShape, params);
  if (!l.pointwise() || l.groups != 1) return false;
  pointwiseProducts(x, l, channelsLast, {nullptr, std::max<std::size_t>(l.inChannels, 1), false, weight}, bias, y,
                    params.activation, pool);
  return true;
}

void conv(const float* x, Shape xShape, const float* weight, Shape weightShape, const float* bias,
          float* y, const ConvParams& params, Workspace workspace, ThreadPool& pool) {
  const ConvLayout l = convLayout(xShape, weightShape, params);
  const Spatial& g = l.g;
  const std::size_t inPlane = g.inCount(), outPlane = g.outCount(), taps = g.kernelCount();
  if (l.batch * l.outChannels * outPlane == 0) return;

  switch (convPath(l)) {
    case ConvPath::depthwise: {
      // Each output channel reads one input channel: a direct kernel beats
      // a product of one-row matrices.
      const std::size_t planes = l.batch * l.outChannels;
      pool.parallelFor(planes, pool.grainFor(planes), [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e; ++i) {
          const std::size_t n = i / l.outChannels, oc = i % l.outChannels;
          const std::size_t ic = oc / l.outPerGroup;
          float* out = y + i * outPlane;
          depthwisePlane(x + (n * l.inChannels + ic) * inPlane, weight + oc * taps,
                         bias ? bias[oc] : 0.0f, out, g);
          applyActivation(out, outPlane, params.activation);
        }
      });
      return;
    }
    case ConvPath::pointwise: {
      // A 1x1 convolution is one product per image and group.
      if (l.groups == 1) {
        pointwiseProducts(x, l, false, {weight, std::max<std::size_t>(l.inChannels, 1), false, nullptr}, bias, y,
                          params.activation, pool);
        return;
      }
      const std::size_t planes = l.batch * l.groups;
      auto product = [&](std::size_t i, bool parallel) {
        const std::size_t n = i / l.groups, gi = i % l.groups;
        const float* a = weight + gi * l.outPerGroup * l.inPerGroup;
        const float* b = x + (n * l.inChannels + gi * l.inPerGroup) * inPlane;
        float* c = y + (n * l.outChannels + gi * l.outPerGroup) * outPlane;
        const detail::Epilogue e{bias ? bias + gi * l.outPerGroup : nullptr, nullptr,
                                 params.activation};
        if (parallel)
          detail::gemm(false, false, l.outPerGroup, outPlane, l.inPerGroup, a,
                       std::max<std::size_t>(l.inPerGroup, 1), b, outPlane, c, outPlane, e, pool);
        else
          detail::gemmSerial(false, false, l.outPerGroup, outPlane, l.inPerGroup, a,
                             std::max<std::size_t>(l.inPerGroup, 1), b, outPlane, c, outPlane, e);
      };
      if (planes >= pool.concurrency())
        pool.parallelFor(planes, 1, [&](std::size_t b, std::size_t e, unsigned) {
          for (std::size_t i = b; i < e; ++i) product(i, false);
        });
      else
        for (std::size_t i = 0; i < planes; ++i) product(i, true);
      return;
    }
    case ConvPath::im2col:
      break;
  }

  const std::size_t threads = pool.concurrency();
  const std::size_t tile = convTile(l, threads);
  const std::size_t rowLength = l.inPerGroup * taps;
  const std::size_t slot = tile * rowLength;
  if (workspace.size < slot * threads || (slot && !workspace.data))
    throw KernelError("conv: workspace of " + std::to_string(slot * threads) +
                      " floats needed, " + std::to_string(workspace.size) + " given");
  const std::size_t tiles = (outPlane + tile - 1) / tile;
  const std::size_t tasks = l.batch * l.groups * tiles;
  pool.parallelFor(tasks, 1, [&](std::size_t b, std::size_t e, unsigned s) {
    float* col = workspace.data + s * slot;
    for (std::size_t t = b; t < e; ++t) {
      const std::size_t plane = t / tiles, ti = t % tiles;
      const std::size_t n = plane / l.groups, gi = plane % l.groups;
      const std::size_t p0 = ti * tile, p1 = std::min(outPlane, p0 + tile);
      im2colRows(x + (n * l.inChannels + gi * l.inPerGroup) * inPlane, g, l.inPerGroup, p0, p1, col);
      float* c = y + (n * l.outChannels + gi * l.outPerGroup) * outPlane + p0;
      detail::gemmSerial(false, true, l.outPerGroup, p1 - p0, rowLength,
                         weight + gi * l.outPerGroup * rowLength, rowLength, col, rowLength, c,
                         outPlane,
                         {bias ? bias + gi * l.outPerGroup : nullptr, nullptr, params.activation});
    }
  });
}

namespace {

struct TransposeLayout {
  std::size_t batch = 0, inChannels = 0, outChannels = 0, groups = 1;
  std::size_t inPerGroup = 0, outPerGroup = 0;
  Spatial g;
  SmallShape outShape;
};

TransposeLayout transposeLayout(Shape x, Shape w, const ConvTransposeParams& p) {
  if (x.size() < 3 || x.size() > 5 || w.size() != x.size())
    throw KernelError("conv_transpose: input " + shapeText(x) + " and weight " + shapeText(w) +
                      " must both have rank 3 to 5");
  elementCount(x, "conv_transpose");
  elementCount(w, "conv_transpose");
  if (p.groups < 1 || x[1] != w[0] || x[1] % p.groups != 0)
    throw KernelError("conv_transpose: channels of input " + shapeText(x) + " and weight " +
                      shapeText(w) + " do not match groups " + std::to_string(p.groups));
  TransposeLayout l;
  l.batch = sz(x[0]);
  l.inChannels = sz(x[1]);
  l.groups = sz(p.groups);
  l.inPerGroup = l.inChannels / l.groups;
  l.outPerGroup = sz(w[1]);
  l.outChannels = l.outPerGroup * l.groups;
  Shape requested = p.outputShape.span();
  if (requested.size() == x.size()) {
    if (requested[0] != x[0] || sz(requested[1]) != l.outChannels)
      throw KernelError("conv_transpose: output shape " + shapeText(requested) +
                        " does not match batch and channels");
    requested = requested.subspan(2);
  }
  l.g = detail::transposeGeometry("conv_transpose", x.subspan(2), w.subspan(2), p.strides,
                                  p.dilations, p.padType, p.pad, requested);
  l.outShape.push(x[0]);
  l.outShape.push(static_cast<std::int64_t>(l.outChannels));
  for (std::size_t i = 3 - l.g.rank; i < 3; ++i) l.outShape.push(l.g.out[i]);
  elementCount(l.outShape.span(), "conv_transpose");
  return l;
}

// Output channels per task: the column block (channels x taps x input
// positions) fits kTileFloats when it can, and there are a few tasks per
// thread.
std::size_t transposeBlock(const TransposeLayout& l, std::size_t threads) {
  const std::size_t perChannel = std::max<std::size_t>(l.g.kernelCount() * l.g.inCount(), 1);
  std::size_t block = std::max<std::size_t>(kTileFloats / perChannel, 1);
  const std::size_t planes = std::max<std::size_t>(l.batch * l.groups, 1);
  const std::size_t wanted = 2 * threads;
  if (planes < wanted) {
    const std::size_t perPlane = (wanted + planes - 1) / planes;
    block = std::min(block, std::max<std::size_t>((l.outPerGroup + perPlane - 1) / perPlane, 1));
  }
  return std::max<std::size_t>(std::min(block, l.outPerGroup), 1);
}

// Adds the column block (channel, tap, input position) into the output
// planes of those channels.
void col2im(const float* col, std::size_t channels, const Spatial& g, float* y) {
  const std::size_t inPlane = g.inCount(), outPlane = g.outCount();
  for (std::size_t c = 0; c < channels; ++c) {
    float* yc = y + c * outPlane;
    for (std::int64_t kd = 0; kd < g.kernel[0]; ++kd)
      for (std::int64_t kh = 0; kh < g.kernel[1]; ++kh)
        for (std::int64_t kw = 0; kw < g.kernel[2]; ++kw) {
          const std::size_t tap = sz((kd * g.kernel[1] + kh) * g.kernel[2] + kw);
          const float* src = col + (c * g.kernelCount() + tap) * inPlane;
          // Output o = i * stride + k * dilation - padBegin, valid where
          // 0 <= o < out; validRange solves that for i.
          std::int64_t d0, d1, h0, h1, w0, w1;
          const std::int64_t offD = kd * g.dilation[0] - g.padBegin[0];
          const std::int64_t offH = kh * g.dilation[1] - g.padBegin[1];
          const std::int64_t offW = kw * g.dilation[2] - g.padBegin[2];
          validRange(offD, g.stride[0], g.out[0], g.in[0], d0, d1);
          validRange(offH, g.stride[1], g.out[1], g.in[1], h0, h1);
          validRange(offW, g.stride[2], g.out[2], g.in[2], w0, w1);
          for (std::int64_t id = d0; id < d1; ++id) {
            const std::int64_t od = id * g.stride[0] + offD;
            for (std::int64_t ih = h0; ih < h1; ++ih) {
              const std::int64_t oh = ih * g.stride[1] + offH;
              const float* s = src + (id * g.in[1] + ih) * g.in[2];
              float* d = yc + (od * g.out[1] + oh) * g.out[2];
              for (std::int64_t iw = w0; iw < w1; ++iw) d[iw * g.stride[2] + offW] += s[iw];
            }
          }
        }
  }
}

}  // namespace

std::vector<std::int64_t> convTransposeOutputShape(Shape x, Shape weight,
                                                   const ConvTransposeParams& params) {
  return transposeLayout(x, weight, params).outShape.vector();
}

std::size_t convTransposeWorkspaceSize(Shape x, Shape weight, const ConvTransposeParams& params,
                                       ThreadPool& pool) {
  const TransposeLayout l = transposeLayout(x, weight, params);
  return transposeBlock(l, pool.concurrency()) * l.g.kernelCount() * l.g.inCount() *
         pool.concurrency();
}

void convTranspose(const float* x, Shape xShape, const float* weight, Shape weightShape,
                   const float* bias, float* y, const ConvTransposeParams& params,
                   Workspace workspace, ThreadPool& pool) {
  const TransposeLayout l = transposeLayout(xShape, weightShape, params);
  const Spatial& g = l.g;
  const std::size_t inPlane = g.inCount(), outPlane = g.outCount(), taps = g.kernelCount();
  if (l.batch * l.outChannels * outPlane == 0) return;
  const std::size_t threads = pool.concurrency();
  const std::size_t block = transposeBlock(l, threads);
  const std::size_t slot = block * taps * inPlane;
  if (workspace.size < slot * threads || (slot && !workspace.data))
    throw KernelError("conv_transpose: workspace of " + std::to_string(slot * threads) +
                      " floats needed, " + std::to_string(workspace.size) + " given");
  const std::size_t blocks = (l.outPerGroup + block - 1) / block;
  const std::size_t tasks = l.batch * l.groups * blocks;
  const std::size_t wRow = l.outPerGroup * taps;  // one input channel's weights
  pool.parallelFor(tasks, 1, [&](std::size_t b, std::size_t e, unsigned s) {
    float* col = workspace.data + s * slot;
    for (std::size_t t = b; t < e; ++t) {
      const std::size_t plane = t / blocks, bi = t % blocks;
      const std::size_t n = plane / l.groups, gi = plane % l.groups;
      const std::size_t c0 = bi * block, c1 = std::min(l.outPerGroup, c0 + block);
      const std::size_t firstOut = gi * l.outPerGroup + c0;
      float* yc = y + (n * l.outChannels + firstOut) * outPlane;
      for (std::size_t c = 0; c < c1 - c0; ++c)
        std::fill(yc + c * outPlane, yc + (c + 1) * outPlane, bias ? bias[firstOut + c] : 0.0f);
      if (inPlane && l.inPerGroup) {
        // col[(c, tap), i] = sum over input channels of W[ci, c, tap] x[ci, i]
        const float* wg = weight + gi * l.inPerGroup * wRow + c0 * taps;
        const float* xg = x + (n * l.inChannels + gi * l.inPerGroup) * inPlane;
        detail::gemmSerial(true, false, (c1 - c0) * taps, inPlane, l.inPerGroup, wg, wRow, xg,
                           inPlane, col, inPlane, {});
        col2im(col, c1 - c0, g, yc);
      }
      applyActivation(yc, (c1 - c0) * outPlane, params.activation);
    }
  });
}

}  // namespace platform::ml::kernels
