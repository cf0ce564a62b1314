#include "platform/ml/kernels/attention.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "platform/ml/kernels/gemm.h"
#include "platform/ml/kernels/vector_math.h"

namespace platform::ml::kernels {

namespace {

using detail::sz;

struct AttentionLayout {
  std::size_t batches = 0, l = 0, s = 0, e = 0, ev = 0;
  std::size_t rowsPerTask = 0;
};

AttentionLayout attentionLayout(Shape q, Shape k, Shape v, std::size_t threads) {
  if (q.size() < 2 || k.size() != q.size() || v.size() != q.size())
    throw KernelError("scaled_dot_product_attention: query " + shapeText(q) + ", key " +
                      shapeText(k) + " and value " + shapeText(v) + " must share a rank >= 2");
  elementCount(q, "scaled_dot_product_attention");
  elementCount(k, "scaled_dot_product_attention");
  elementCount(v, "scaled_dot_product_attention");
  const std::size_t r = q.size();
  for (std::size_t i = 0; i + 2 < r; ++i)
    if (q[i] != k[i] || q[i] != v[i])
      throw KernelError("scaled_dot_product_attention: batch dimensions differ");
  if (q[r - 1] != k[r - 1] || k[r - 2] != v[r - 2])
    throw KernelError("scaled_dot_product_attention: query " + shapeText(q) + ", key " +
                      shapeText(k) + " and value " + shapeText(v) + " do not fit");
  AttentionLayout a;
  a.batches = 1;
  for (std::size_t i = 0; i + 2 < r; ++i) a.batches *= sz(q[i]);
  a.l = sz(q[r - 2]);
  a.e = sz(q[r - 1]);
  a.s = sz(k[r - 2]);
  a.ev = sz(v[r - 1]);
  // Split the query rows when there are fewer heads than threads, and bound
  // the score block so it stays in cache.
  std::size_t rows = a.l;
  if (a.batches < 2 * threads && a.l > 0) {
    const std::size_t parts = (2 * threads + a.batches - 1) / std::max<std::size_t>(a.batches, 1);
    rows = std::max<std::size_t>((a.l + parts - 1) / parts, 8);
  }
  rows = std::min(rows, std::max<std::size_t>((1 << 15) / std::max<std::size_t>(a.s, 1), 8));
  a.rowsPerTask = std::max<std::size_t>(std::min(rows, a.l), 1);
  return a;
}

// Row softmax in place; a row of -inf only (everything masked) becomes 0.
KV_MULTIVERSION
void softmaxRow(float* row, std::size_t n) {
  float maximum = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) maximum = row[i] > maximum ? row[i] : maximum;
  if (maximum == -std::numeric_limits<float>::infinity()) {
    std::fill(row, row + n, 0.0f);
    return;
  }
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float e = detail::expApprox(row[i] - maximum);
    row[i] = e;
    sum += e;
  }
  const float inv = 1.0f / sum;
  for (std::size_t i = 0; i < n; ++i) row[i] *= inv;
}

}  // namespace

std::size_t attentionWorkspaceSize(Shape query, Shape key, Shape value, ThreadPool& pool) {
  const AttentionLayout a = attentionLayout(query, key, value, pool.concurrency());
  return a.rowsPerTask * a.s * pool.concurrency();
}

void scaledDotProductAttention(const float* query, Shape queryShape, const float* key,
                               Shape keyShape, const float* value, Shape valueShape,
                               const AttentionMask& mask, float* out, Workspace workspace,
                               ThreadPool& pool) {
  const std::size_t threads = pool.concurrency();
  const AttentionLayout a = attentionLayout(queryShape, keyShape, valueShape, threads);
  const std::size_t rank = queryShape.size();
  // Mask strides against [*B, L, S]; 0 where the mask broadcasts.
  std::array<std::size_t, SmallShape::kMaxRank> maskStride{};
  if (mask.kind != MaskKind::none) {
    if (!mask.data) throw KernelError("scaled_dot_product_attention: mask without data");
    if (mask.shape.size() > rank || rank > SmallShape::kMaxRank)
      throw KernelError("scaled_dot_product_attention: mask " + shapeText(mask.shape) +
                        " does not broadcast to the scores");
    elementCount(mask.shape, "scaled_dot_product_attention");
    std::size_t stride = 1;
    const std::size_t offset = rank - mask.shape.size();
    for (std::size_t i = rank; i-- > offset;) {
      const std::int64_t m = mask.shape[i - offset];
      const std::int64_t full = i == rank - 1   ? static_cast<std::int64_t>(a.s)
                                : i == rank - 2 ? static_cast<std::int64_t>(a.l)
                                                : queryShape[i];
      if (m != full && m != 1)
        throw KernelError("scaled_dot_product_attention: mask " + shapeText(mask.shape) +
                          " does not broadcast to the scores");
      maskStride[i] = m == 1 ? 0 : stride;
      stride *= sz(m);
    }
  }
  if (a.batches * a.l * a.ev == 0) return;
  const std::size_t slot = a.rowsPerTask * a.s;
  if (workspace.size < slot * threads || (slot && !workspace.data))
    throw KernelError("scaled_dot_product_attention: workspace of " +
                      std::to_string(slot * threads) + " floats needed, " +
                      std::to_string(workspace.size) + " given");
  const float scale = a.e ? 1.0f / std::sqrt(static_cast<float>(a.e)) : 1.0f;
  const std::size_t blocks = (a.l + a.rowsPerTask - 1) / a.rowsPerTask;
  pool.parallelFor(a.batches * blocks, 1, [&](std::size_t b0, std::size_t b1, unsigned slotIndex) {
    float* scores = workspace.data + slotIndex * slot;
    for (std::size_t t = b0; t < b1; ++t) {
      const std::size_t batch = t / blocks, r0 = (t % blocks) * a.rowsPerTask;
      const std::size_t rows = std::min(a.l, r0 + a.rowsPerTask) - r0;
      float* o = out + (batch * a.l + r0) * a.ev;
      if (a.s == 0) {
        std::fill(o, o + rows * a.ev, 0.0f);
        continue;
      }
      const float* q = query + (batch * a.l + r0) * a.e;
      const float* k = key + batch * a.s * a.e;
      const float* v = value + batch * a.s * a.ev;
      detail::gemmSerial(false, true, rows, a.s, a.e, q, std::max<std::size_t>(a.e, 1), k,
                         std::max<std::size_t>(a.e, 1), scores, a.s, {});
      std::size_t maskBase = 0;
      if (mask.kind != MaskKind::none) {
        std::size_t index = batch;
        for (std::size_t i = rank - 2; i-- > 0;) {
          const std::size_t extent = sz(queryShape[i]);
          maskBase += (index % extent) * maskStride[i];
          index /= extent;
        }
      }
      for (std::size_t r = 0; r < rows; ++r) {
        float* row = scores + r * a.s;
        for (std::size_t j = 0; j < a.s; ++j) row[j] *= scale;
        const std::size_t m = maskBase + (r0 + r) * maskStride[rank - 2];
        const std::size_t ms = maskStride[rank - 1];
        if (mask.kind == MaskKind::additive) {
          const float* add = static_cast<const float*>(mask.data) + m;
          for (std::size_t j = 0; j < a.s; ++j) row[j] += add[j * ms];
        } else if (mask.kind == MaskKind::boolean) {
          const auto* keep = static_cast<const std::uint8_t*>(mask.data) + m;
          for (std::size_t j = 0; j < a.s; ++j)
            row[j] = keep[j * ms] ? row[j] : -std::numeric_limits<float>::infinity();
        }
        softmaxRow(row, a.s);
      }
      detail::gemmSerial(false, false, rows, a.ev, a.s, scores, a.s, v,
                         std::max<std::size_t>(a.ev, 1), o, std::max<std::size_t>(a.ev, 1), {});
    }
  });
}

}  // namespace platform::ml::kernels
