#include "platform/ml/kernels/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace platform::ml::kernels {

namespace {

using detail::sz;

// Sampling position of output index i along one axis, clamped to the input.
float samplePosition(SamplingMode mode, std::int64_t i, std::int64_t in, std::int64_t out) {
  const auto fi = static_cast<float>(i), fin = static_cast<float>(in),
             fout = static_cast<float>(out);
  float p = 0.0f;
  switch (mode) {
    case SamplingMode::strictAlignCorners:
      p = out == 1 ? (fin - 1.0f) / 2.0f : fi * (fin - 1.0f) / (fout - 1.0f);
      break;
    case SamplingMode::alignCorners:
      p = out == 1 ? 0.0f : fi * (fin - 1.0f) / (fout - 1.0f);
      break;
    case SamplingMode::defaultMode:
      p = fi * fin / fout;
      break;
    case SamplingMode::offsetCorners:
      p = (fi + 0.5f) * std::max(1.0f, fin - 1.0f) / fout;
      break;
    case SamplingMode::unalignCorners:
      p = (fi + 0.5f) * fin / fout - 0.5f;
      break;
  }
  return std::clamp(p, 0.0f, std::max(fin - 1.0f, 0.0f));
}

// One axis of a separable resampling: the two neighbours and the weight of
// the second.
struct Tap {
  std::int64_t i0 = 0, i1 = 0;
  float w1 = 0.0f;
};

Tap linearTap(float p, std::int64_t in) {
  Tap t;
  t.i0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(p)), 0, in - 1);
  t.i1 = std::min<std::int64_t>(t.i0 + 1, in - 1);
  t.w1 = p - static_cast<float>(t.i0);
  return t;
}

Tap nearestTap(float p, std::int64_t in) {
  Tap t;
  t.i0 = t.i1 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(p)), 0, in - 1);
  return t;
}

void checkImage(const char* op, Shape shape, std::size_t minRank) {
  if (shape.size() < minRank)
    throw KernelError(std::string(op) + ": rank " + std::to_string(minRank) +
                      " or more expected, got " + shapeText(shape));
  elementCount(shape, op);
}

// Resamples every [inH, inW] plane of x to [outH, outW]; `rowTap(i)` and
// `colTap(j)` give each output row's and column's taps.
template <typename RowTap, typename ColTap>
void resamplePlanes(const float* x, std::size_t planes, std::int64_t inH, std::int64_t inW,
                    std::int64_t outH, std::int64_t outW, float* y, ThreadPool& pool,
                    RowTap rowTap, ColTap colTap) {
  if (planes * sz(outH) * sz(outW) == 0) return;
  if (inH == 0 || inW == 0) throw KernelError("resize: empty input plane");
  const std::size_t rows = planes * sz(outH);
  pool.parallelFor(rows, pool.grainFor(rows, 8), [&](std::size_t b, std::size_t e, unsigned) {
    for (std::size_t r = b; r < e; ++r) {
      const std::size_t plane = r / sz(outH);
      const auto oh = static_cast<std::int64_t>(r % sz(outH));
      const Tap th = rowTap(oh);
      const float* row0 = x + (plane * sz(inH) + sz(th.i0)) * sz(inW);
      const float* row1 = x + (plane * sz(inH) + sz(th.i1)) * sz(inW);
      float* out = y + r * sz(outW);
      for (std::int64_t ow = 0; ow < outW; ++ow) {
        const Tap tw = colTap(ow);
        const float top = row0[tw.i0] + (row0[tw.i1] - row0[tw.i0]) * tw.w1;
        const float bottom = row1[tw.i0] + (row1[tw.i1] - row1[tw.i0]) * tw.w1;
        out[ow] = top + (bottom - top) * th.w1;
      }
    }
  });
}

// [*, H, W] split into planes; a rank-1 input is one row.
void planeShape(Shape shape, std::size_t& planes, std::int64_t& h, std::int64_t& w) {
  const std::size_t r = shape.size();
  w = shape[r - 1];
  h = r >= 2 ? shape[r - 2] : 1;
  planes = 1;
  for (std::size_t i = 0; i + 2 < r; ++i) planes *= sz(shape[i]);
}

std::int64_t checkedTarget(const char* op, std::int64_t v) {
  if (v < 1 || v > (std::int64_t{1} << 30))
    throw KernelError(std::string(op) + ": invalid target size " + std::to_string(v));
  return v;
}

std::int64_t scaledSize(const char* op, std::int64_t in, float scale) {
  if (!(scale > 0.0f) || !std::isfinite(scale))
    throw KernelError(std::string(op) + ": scale factors must be positive");
  const double out = std::floor(static_cast<double>(in) * static_cast<double>(scale));
  if (out > static_cast<double>(std::int64_t{1} << 30))
    throw KernelError(std::string(op) + ": output too large");
  return static_cast<std::int64_t>(out);
}

}  // namespace

std::vector<std::int64_t> resizeOutputShape(Shape x, Shape targetSizes) {
  if (targetSizes.empty() || targetSizes.size() > 2 || x.size() < targetSizes.size())
    throw KernelError("resize: 1 or 2 resized dimensions expected for input " + shapeText(x));
  std::vector<std::int64_t> out(x.begin(), x.end());
  for (std::size_t i = 0; i < targetSizes.size(); ++i)
    out[x.size() - targetSizes.size() + i] = checkedTarget("resize", targetSizes[i]);
  elementCount(out, "resize");
  return out;
}

void resize(const float* x, Shape shape, Shape targetSizes, Interpolation interpolation,
            SamplingMode mode, float* y, ThreadPool& pool) {
  if (targetSizes.empty() || targetSizes.size() > 2 || shape.size() < targetSizes.size())
    throw KernelError("resize: 1 or 2 resized dimensions expected for input " + shapeText(shape));
  elementCount(shape, "resize");
  std::size_t planes;
  std::int64_t inH, inW;
  planeShape(shape, planes, inH, inW);
  std::int64_t outH = inH;
  const std::int64_t outW = checkedTarget("resize", targetSizes.back());
  if (targetSizes.size() == 2) {
    outH = checkedTarget("resize", targetSizes[0]);
  } else if (shape.size() >= 2) {
    // Only the last dimension is resized: every row is a plane of height 1.
    planes *= sz(inH);
    inH = outH = 1;
  }
  auto tap = [&](std::int64_t i, std::int64_t in, std::int64_t out) {
    const float p = samplePosition(mode, i, in, out);
    return interpolation == Interpolation::linear ? linearTap(p, in) : nearestTap(p, in);
  };
  resamplePlanes(x, planes, inH, inW, outH, outW, y, pool,
                 [&](std::int64_t i) { return tap(i, inH, outH); },
                 [&](std::int64_t j) { return tap(j, inW, outW); });
}

void resizeBilinear(const float* x, Shape shape, std::int64_t targetHeight,
                    std::int64_t targetWidth, SamplingMode mode, float* y, ThreadPool& pool) {
  checkImage("resize_bilinear", shape, 2);
  const std::int64_t sizes[] = {targetHeight, targetWidth};
  resize(x, shape, sizes, Interpolation::linear, mode, y, pool);
}

void resizeNearestNeighbor(const float* x, Shape shape, std::int64_t targetHeight,
                           std::int64_t targetWidth, float* y, ThreadPool& pool) {
  checkImage("resize_nearest_neighbor", shape, 2);
  const std::int64_t sizes[] = {targetHeight, targetWidth};
  resize(x, shape, sizes, Interpolation::nearestNeighbor, SamplingMode::defaultMode, y, pool);
}

std::vector<std::int64_t> upsampleOutputShape(Shape x, float scaleHeight, float scaleWidth) {
  checkImage("upsample", x, 2);
  std::vector<std::int64_t> out(x.begin(), x.end());
  out[x.size() - 2] = scaledSize("upsample", x[x.size() - 2], scaleHeight);
  out[x.size() - 1] = scaledSize("upsample", x[x.size() - 1], scaleWidth);
  elementCount(out, "upsample");
  return out;
}

void upsampleNearestNeighbor(const float* x, Shape shape, float scaleHeight, float scaleWidth,
                             float* y, ThreadPool& pool) {
  checkImage("upsample_nearest_neighbor", shape, 2);
  std::size_t planes;
  std::int64_t inH, inW;
  planeShape(shape, planes, inH, inW);
  const std::int64_t outH = scaledSize("upsample_nearest_neighbor", inH, scaleHeight);
  const std::int64_t outW = scaledSize("upsample_nearest_neighbor", inW, scaleWidth);
  resamplePlanes(x, planes, inH, inW, outH, outW, y, pool,
                 [&](std::int64_t i) { return nearestTap(static_cast<float>(i) / scaleHeight, inH); },
                 [&](std::int64_t j) { return nearestTap(static_cast<float>(j) / scaleWidth, inW); });
}

void upsampleBilinear(const float* x, Shape shape, float scaleHeight, float scaleWidth,
                      bool alignCorners, float* y, ThreadPool& pool) {
  checkImage("upsample_bilinear", shape, 2);
  std::size_t planes;
  std::int64_t inH, inW;
  planeShape(shape, planes, inH, inW);
  const std::int64_t outH = scaledSize("upsample_bilinear", inH, scaleHeight);
  const std::int64_t outW = scaledSize("upsample_bilinear", inW, scaleWidth);
  auto tap = [&](std::int64_t i, std::int64_t in, std::int64_t out, float scale) {
    float p;
    if (alignCorners)
      p = out > 1 ? static_cast<float>(i) * static_cast<float>(in - 1) / static_cast<float>(out - 1)
                  : 0.0f;
    else
      p = std::max((static_cast<float>(i) + 0.5f) / scale - 0.5f, 0.0f);
    return linearTap(std::min(p, static_cast<float>(in - 1)), in);
  };
  resamplePlanes(x, planes, inH, inW, outH, outW, y, pool,
                 [&](std::int64_t i) { return tap(i, inH, outH, scaleHeight); },
                 [&](std::int64_t j) { return tap(j, inW, outW, scaleWidth); });
}

std::vector<std::int64_t> cropOutputShape(Shape x, std::int64_t top, std::int64_t bottom,
                                          std::int64_t left, std::int64_t right) {
  checkImage("crop", x, 2);
  const std::int64_t h = x[x.size() - 2], w = x[x.size() - 1];
  if (top < 0 || bottom < 0 || left < 0 || right < 0 || top > h || bottom > h - top ||
      left > w || right > w - left)
    throw KernelError("crop: amounts do not fit the input " + shapeText(x));
  std::vector<std::int64_t> out(x.begin(), x.end());
  out[x.size() - 2] = h - top - bottom;
  out[x.size() - 1] = w - left - right;
  return out;
}

void crop(const float* x, Shape shape, std::int64_t top, std::int64_t bottom, std::int64_t left,
          std::int64_t right, float* y) {
  cropOutputShape(shape, top, bottom, left, right);
  std::size_t planes;
  std::int64_t h, w;
  planeShape(shape, planes, h, w);
  const std::int64_t outH = h - top - bottom, outW = w - left - right;
  for (std::size_t p = 0; p < planes; ++p)
    for (std::int64_t r = 0; r < outH; ++r)
      std::memcpy(y + (p * sz(outH) + sz(r)) * sz(outW),
                  x + (p * sz(h) + sz(r + top)) * sz(w) + sz(left), sz(outW) * sizeof(float));
}

namespace {

struct CropResizeLayout {
  std::size_t boxes = 0, values = 0, batch = 0, channels = 0;
  std::int64_t h = 0, w = 0;
};

CropResizeLayout cropResizeLayout(Shape x, Shape roi, const CropResizeParams& p) {
  if (x.size() != 4) throw KernelError("crop_resize: input [B, C, H, W] expected, got " + shapeText(x));
  elementCount(x, "crop_resize");
  elementCount(roi, "crop_resize");
  const bool flat = roi.size() == 2;
  const bool full = roi.size() == 5 && roi[1] == 1 && roi[3] == 1 && roi[4] == 1;
  if ((!flat && !full) || (roi[flat ? 1 : 2] != 4 && roi[flat ? 1 : 2] != 5))
    throw KernelError("crop_resize: boxes [N, 1, 4 or 5, 1, 1] expected, got " + shapeText(roi));
  checkedTarget("crop_resize", p.targetHeight);
  checkedTarget("crop_resize", p.targetWidth);
  CropResizeLayout l;
  l.boxes = sz(roi[0]);
  l.values = sz(roi[flat ? 1 : 2]);
  l.batch = sz(x[0]);
  l.channels = sz(x[1]);
  l.h = x[2];
  l.w = x[3];
  return l;
}

}  // namespace

std::vector<std::int64_t> cropResizeOutputShape(Shape x, Shape roi, const CropResizeParams& params) {
  const CropResizeLayout l = cropResizeLayout(x, roi, params);
  std::vector<std::int64_t> out{static_cast<std::int64_t>(l.boxes),
                                l.values == 5 ? 1 : x[0], x[1], params.targetHeight,
                                params.targetWidth};
  elementCount(out, "crop_resize");
  return out;
}

void cropResize(const float* x, Shape shape, const float* roi, Shape roiShape,
                const CropResizeParams& params, float* y, ThreadPool& pool) {
  const CropResizeLayout l = cropResizeLayout(shape, roiShape, params);
  const std::size_t images = l.values == 5 ? 1 : l.batch;
  const std::int64_t outH = params.targetHeight, outW = params.targetWidth;
  const std::size_t plane = sz(outH) * sz(outW);
  const std::size_t inPlane = sz(l.h) * sz(l.w);
  const std::size_t tasks = l.boxes * images;
  pool.parallelFor(tasks, 1, [&](std::size_t b, std::size_t e, unsigned) {
    for (std::size_t t = b; t < e; ++t) {
      const std::size_t box = t / images, image = t % images;
      const float* v = roi + box * l.values;
      std::size_t source = image;
      if (l.values == 5) {
        const float index = v[0];
        if (!(index >= 0.0f) || index >= static_cast<float>(l.batch) ||
            index != std::floor(index))
          throw KernelError("crop_resize: box batch index out of range");
        source = static_cast<std::size_t>(index);
        ++v;
      }
      float h0, w0, h1, w1;
      switch (params.boxCoordinateMode) {
        case BoxCoordinateMode::cornersHeightFirst:
          h0 = v[0], w0 = v[1], h1 = v[2], w1 = v[3];
          break;
        case BoxCoordinateMode::cornersWidthFirst:
          w0 = v[0], h0 = v[1], w1 = v[2], h1 = v[3];
          break;
        case BoxCoordinateMode::centerSizeHeightFirst:
          h0 = v[0] - v[2] / 2, w0 = v[1] - v[3] / 2, h1 = v[0] + v[2] / 2, w1 = v[1] + v[3] / 2;
          break;
        case BoxCoordinateMode::centerSizeWidthFirst:
        default:
          w0 = v[0] - v[2] / 2, h0 = v[1] - v[3] / 2, w1 = v[0] + v[2] / 2, h1 = v[1] + v[3] / 2;
          break;
      }
      const float sh = params.normalizedCoordinates ? static_cast<float>(l.h - 1) : params.spatialScale;
      const float sw = params.normalizedCoordinates ? static_cast<float>(l.w - 1) : params.spatialScale;
      h0 *= sh, h1 *= sh, w0 *= sw, w1 *= sw;
      // Grid over the box: the sampling mode's positions for an axis of
      // (extent + 1) samples mapped onto [start, end].
      auto position = [&](std::int64_t i, std::int64_t out, float start, float end) {
        const float extent = end - start;
        const auto fi = static_cast<float>(i), fout = static_cast<float>(out);
        switch (params.samplingMode) {
          case SamplingMode::strictAlignCorners:
            return out == 1 ? start + extent / 2.0f : start + fi * extent / (fout - 1.0f);
          case SamplingMode::alignCorners:
            return out == 1 ? start : start + fi * extent / (fout - 1.0f);
          case SamplingMode::defaultMode:
            return start + fi * extent / fout;
          case SamplingMode::offsetCorners:
          case SamplingMode::unalignCorners:
          default:
            return start + (fi + 0.5f) * extent / fout;
        }
      };
      for (std::size_t c = 0; c < l.channels; ++c) {
        const float* src = x + (source * l.channels + c) * inPlane;
        float* out = y + ((box * images + image) * l.channels + c) * plane;
        for (std::int64_t i = 0; i < outH; ++i) {
          const float ph = position(i, outH, h0, h1);
          for (std::int64_t j = 0; j < outW; ++j) {
            const float pw = position(j, outW, w0, w1);
            if (!(ph >= 0.0f) || ph > static_cast<float>(l.h - 1) || !(pw >= 0.0f) ||
                pw > static_cast<float>(l.w - 1)) {
              out[sz(i) * sz(outW) + sz(j)] = params.padValue;
              continue;
            }
            const Tap th = linearTap(ph, l.h), tw = linearTap(pw, l.w);
            const float* r0 = src + sz(th.i0) * sz(l.w);
            const float* r1 = src + sz(th.i1) * sz(l.w);
            const float top = r0[tw.i0] + (r0[tw.i1] - r0[tw.i0]) * tw.w1;
            const float bottom = r1[tw.i0] + (r1[tw.i1] - r1[tw.i0]) * tw.w1;
            out[sz(i) * sz(outW) + sz(j)] = top + (bottom - top) * th.w1;
          }
        }
      }
    }
  });
}

}  // namespace platform::ml::kernels
