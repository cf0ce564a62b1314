#include "platform/ml/kernels/attention.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "platform/ml/kernels/gemm.h"
#include "platform/ml/kernels/vector_math.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KV_ATTENTION_X86 1
#endif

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
  rows = std::min(rows, std::max<std::size_t>((1 << 16) / std::max<std::size_t>(a.s, 1), 8));
  a.rowsPerTask = std::max<std::size_t>(std::min(rows, a.l), 1);
  return a;
}

// Row softmax in place; a row of -inf only (everything masked) becomes 0.
// The exponentials are most of attention's time after the two products.
KV_MULTIVERSION
void softmaxRowPortable(float* __restrict row, std::size_t n) {
  float maximum = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < n; ++i) maximum = row[i] > maximum ? row[i] : maximum;
  if (maximum == -std::numeric_limits<float>::infinity()) {
    std::fill(row, row + n, 0.0f);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) row[i] = detail::expApprox(row[i] - maximum);
  const float inv = 1.0f / detail::sumOf(row, n, [](float v) { return v; });
  for (std::size_t i = 0; i < n; ++i) row[i] *= inv;
}

#if defined(KV_ATTENTION_X86)
// The same with 512-bit lanes throughout: the compiler leaves the maximum
// (which must pass over NaN as the portable loop does) and the exponentials'
// reduction scalar. expApprox's steps, lane-wise.
// The zero-masked forms: GCC 12 warns about the undefined vector inside the
// plain ones.
__attribute__((target("avx512f"))) inline __m512 max512(__m512 a, __m512 b) {
  return _mm512_maskz_max_ps(static_cast<__mmask16>(0xFFFF), a, b);
}
__attribute__((target("avx512f"))) inline __m512 min512(__m512 a, __m512 b) {
  return _mm512_maskz_min_ps(static_cast<__mmask16>(0xFFFF), a, b);
}

__attribute__((target("avx512f"))) __m512 exp512(__m512 x) {
  const __m512 input = x;
  x = min512(x, _mm512_set1_ps(88.0f));
  x = max512(x, _mm512_set1_ps(-87.0f));
  const __m512 magic = _mm512_set1_ps(12582912.0f);
  const __m512 k = _mm512_sub_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), magic), magic);
  const __m512 r = _mm512_fmadd_ps(k, _mm512_set1_ps(2.12194440e-4f), _mm512_fnmadd_ps(k, _mm512_set1_ps(0.693359375f), x));
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  const __m512 er = _mm512_add_ps(_mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r), _mm512_set1_ps(1.0f));
  const auto all = static_cast<__mmask16>(0xFFFF);
  const __m512i exponent = _mm512_add_epi32(_mm512_maskz_cvtps_epi32(all, k), _mm512_set1_epi32(127));
  const __m512i bits = _mm512_maskz_slli_epi32(all, exponent, 23);
  __m512 y = _mm512_mul_ps(er, _mm512_castsi512_ps(bits));
  y = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(input, _mm512_set1_ps(-87.3f), _CMP_LT_OQ), y, _mm512_setzero_ps());
  return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(input, input, _CMP_UNORD_Q), y, input);
}

__attribute__((target("avx512f"))) void softmaxRow512(float* row, std::size_t n) {
  const std::size_t whole = n / 16 * 16;
  const auto tail = static_cast<__mmask16>((1u << (n - whole)) - 1u);
  // vmaxps answers its second operand when either is NaN: NaN scores are
  // passed over, as in the portable loop.
  __m512 m = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  for (std::size_t i = 0; i < whole; i += 16) m = max512(_mm512_loadu_ps(row + i), m);
  if (tail) m = max512(_mm512_mask_loadu_ps(m, tail, row + whole), m);
  // Lane by lane, for the same reason.
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, m);
  float maximum = lanes[0];
  for (const float lane : lanes) maximum = lane > maximum ? lane : maximum;
  if (maximum == -std::numeric_limits<float>::infinity()) {
    std::fill(row, row + n, 0.0f);
    return;
  }
  const __m512 shift = _mm512_set1_ps(maximum);
  __m512 sum = _mm512_setzero_ps();
  for (std::size_t i = 0; i < whole; i += 16) {
    const __m512 e = exp512(_mm512_sub_ps(_mm512_loadu_ps(row + i), shift));
    _mm512_storeu_ps(row + i, e);
    sum = _mm512_add_ps(sum, e);
  }
  if (tail) {
    const __m512 e = exp512(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, row + whole), shift));
    _mm512_mask_storeu_ps(row + whole, tail, e);
    sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(tail, e));
  }
  _mm512_store_ps(lanes, sum);
  float total = 0.0f;
  for (const float lane : lanes) total += lane;
  const __m512 inv = _mm512_set1_ps(1.0f / total);
  for (std::size_t i = 0; i < whole; i += 16) _mm512_storeu_ps(row + i, _mm512_mul_ps(_mm512_loadu_ps(row + i), inv));
  if (tail) _mm512_mask_storeu_ps(row + whole, tail, _mm512_mul_ps(_mm512_maskz_loadu_ps(tail, row + whole), inv));
}
#endif

void softmaxRow(float* row, std::size_t n) {
#if defined(KV_ATTENTION_X86)
  static const bool wide = __builtin_cpu_supports("avx512f");
  if (wide) {
    softmaxRow512(row, n);
    return;
  }
#endif
  softmaxRowPortable(row, n);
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
