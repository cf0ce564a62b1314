#include "platform/ml/kernels/pooling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/ml/kernels/spatial.h"

namespace platform::ml::kernels {

namespace {

using detail::Spatial;

using detail::sz;

enum class PoolKind { average, maximum, l2 };

struct PoolLayout {
  std::size_t planes = 0;
  Spatial g;
  SmallShape outShape;
};

PoolLayout poolLayout(const char* op, Shape x, const PoolParams& p) {
  if (x.size() < 3 || x.size() > 5)
    throw KernelError(std::string(op) + ": input of rank 3 to 5 expected, got " + shapeText(x));
  elementCount(x, op);
  PoolLayout l;
  l.planes = sz(x[0]) * sz(x[1]);
  l.g = detail::windowGeometry(op, x.subspan(2), p.kernelSizes.span(), p.strides, SmallShape(),
                               p.padType, p.pad, p.ceilMode);
  // An average divides by the padded positions its window covers, counted
  // in int64: a window of more positions than that holds is refused (each
  // extent alone is bounded, their product is not).
  std::int64_t window = 1;
  for (const std::int64_t extent : l.g.kernel) {
    if (__builtin_mul_overflow(window, extent, &window))
      throw KernelError(std::string(op) + ": kernel_sizes " + shapeText(p.kernelSizes.span()) +
                        " give a window too large to count");
  }
  l.outShape.push(x[0]);
  l.outShape.push(x[1]);
  for (std::size_t i = 3 - l.g.rank; i < 3; ++i) l.outShape.push(l.g.out[i]);
  elementCount(l.outShape.span(), op);
  return l;
}

template <PoolKind kind>
void poolPlane(const float* x, float* y, const Spatial& g, bool excludePadding) {
  for (std::int64_t od = 0; od < g.out[0]; ++od)
    for (std::int64_t oh = 0; oh < g.out[1]; ++oh)
      for (std::int64_t ow = 0; ow < g.out[2]; ++ow) {
        const std::int64_t s[3] = {od * g.stride[0] - g.padBegin[0], oh * g.stride[1] - g.padBegin[1],
                                   ow * g.stride[2] - g.padBegin[2]};
        std::int64_t lo[3], hi[3];
        std::int64_t padded = 1;
        for (int i = 0; i < 3; ++i) {
          const std::int64_t end = s[i] + g.kernel[i];
          // Extent of the window inside the padded input (for the divisor).
          padded *= std::min(end, g.in[i] + g.padEnd[i]) - s[i];
          lo[i] = std::max<std::int64_t>(s[i], 0);
          hi[i] = std::min(end, g.in[i]);
        }
        float acc = kind == PoolKind::maximum ? -std::numeric_limits<float>::infinity() : 0.0f;
        std::int64_t inside = 0;
        for (std::int64_t d = lo[0]; d < hi[0]; ++d)
          for (std::int64_t h = lo[1]; h < hi[1]; ++h) {
            const float* row = x + (d * g.in[1] + h) * g.in[2];
            for (std::int64_t w = lo[2]; w < hi[2]; ++w) {
              const float v = row[w];
              if constexpr (kind == PoolKind::maximum)
                acc = v > acc || v != v ? v : acc;
              else if constexpr (kind == PoolKind::l2)
                acc += v * v;
              else
                acc += v;
            }
            inside += std::max<std::int64_t>(hi[2] - lo[2], 0);
          }
        float out;
        if (inside == 0 || hi[0] <= lo[0] || hi[1] <= lo[1])
          out = 0.0f;
        else if constexpr (kind == PoolKind::maximum)
          out = acc;
        else if constexpr (kind == PoolKind::l2)
          out = std::sqrt(acc);
        else
          out = acc / static_cast<float>(excludePadding ? inside : padded);
        y[(od * g.out[1] + oh) * g.out[2] + ow] = out;
      }
}

template <PoolKind kind>
void runPool(const char* op, const float* x, Shape shape, float* y, const PoolParams& params,
             ThreadPool& pool) {
  const PoolLayout l = poolLayout(op, shape, params);
  const std::size_t inPlane = l.g.inCount(), outPlane = l.g.outCount();
  if (l.planes * outPlane == 0) return;
  pool.parallelFor(l.planes, pool.grainFor(l.planes), [&](std::size_t b, std::size_t e, unsigned) {
    for (std::size_t i = b; i < e; ++i)
      poolPlane<kind>(x + i * inPlane, y + i * outPlane, l.g, params.excludePaddingFromAverage);
  });
}

}  // namespace

std::vector<std::int64_t> poolOutputShape(Shape x, const PoolParams& params) {
  return poolLayout("pool", x, params).outShape.vector();
}

void avgPool(const float* x, Shape shape, float* y, const PoolParams& params, ThreadPool& pool) {
  runPool<PoolKind::average>("avg_pool", x, shape, y, params, pool);
}

void maxPool(const float* x, Shape shape, float* y, const PoolParams& params, ThreadPool& pool) {
  runPool<PoolKind::maximum>("max_pool", x, shape, y, params, pool);
}

void l2Pool(const float* x, Shape shape, float* y, const PoolParams& params, ThreadPool& pool) {
  runPool<PoolKind::l2>("l2_pool", x, shape, y, params, pool);
}

}  // namespace platform::ml::kernels
