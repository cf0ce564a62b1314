// Matrix products of our own: blocking and register tiles chosen here, the
// left operand (a layer's weights) read where it lies, and the work split
// across the pool by tiles of the result.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/ml/kernels/activation.h"
#include "platform/ml/kernels/gemm.h"
#include "platform/ml/kernels/vector_math.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KV_PACKED_X86 1
#endif

namespace platform::ml::kernels::detail {

namespace {

constexpr std::size_t kMr = kLeftPanel, kNr = kRightPanel, kKc = kPackDepth;

// Row panels of one task at most: its block of C is read and written again
// for every block of depth, and stays in the second-level cache.
constexpr std::size_t kBlockPanels = 20;
// Column panels of one task at most when the result is stored transposed:
// the task's block of the result is kept whole until it is stored.
constexpr std::size_t kTransposedRunPanels = 32;
// Multiply-adds below which a product runs on the calling thread only.
constexpr std::size_t kPackedSerialWork = std::size_t{1} << 18;
// Multiply-adds a task should carry at least: fewer make hand-off dominate.
constexpr std::size_t kPackedTaskWork = std::size_t{1} << 20;

std::size_t panelCount(std::size_t width, std::size_t outer) { return (outer + width - 1) / width; }

// ---- the right operand, packed per call ----

// dst[kk * kNr + r] = src[r * ld + kk]: a panel's rows written as its
// columns, 16 depth steps at a time, so that the rows' cache lines are read
// while they are in the first-level cache and every store is sequential.
KV_MULTIVERSION
void transposeInto(const float* __restrict src, std::size_t ld, std::size_t kc, float* __restrict dst) {
  constexpr std::size_t kStep = 16;
  std::size_t kk0 = 0;
  for (; kk0 + kStep <= kc; kk0 += kStep) {
    float block[kStep][kNr];
    for (std::size_t r = 0; r < kNr; ++r) {
      const float* row = src + r * ld + kk0;
      for (std::size_t kk = 0; kk < kStep; ++kk) block[kk][r] = row[kk];
    }
    for (std::size_t kk = 0; kk < kStep; ++kk)
      for (std::size_t r = 0; r < kNr; ++r) dst[(kk0 + kk) * kNr + r] = block[kk][r];
  }
  for (; kk0 < kc; ++kk0)
    for (std::size_t r = 0; r < kNr; ++r) dst[kk0 * kNr + r] = src[r * ld + kk0];
}

// Panels [p0, p1) of B (N = `outer` columns, `depth` rows), stored K x N
// (`depthMajor`) or N x K, with row stride `ld`.
void packPanelsOf(std::size_t outer, std::size_t depth, const float* data, std::size_t ld, bool depthMajor,
                  std::size_t p0, std::size_t p1, float* out) {
  const std::size_t panels = panelCount(kNr, outer);
  for (std::size_t pc = 0; pc < depth; pc += kKc) {
    const std::size_t kc = std::min(kKc, depth - pc);
    for (std::size_t p = p0; p < p1; ++p) {
      float* dst = out + pc * panels * kNr + p * kc * kNr;
      const std::size_t first = p * kNr, valid = std::min(kNr, outer - first);
      if (depthMajor) {
        // Each depth step's values of the panel are contiguous in the source.
        for (std::size_t kk = 0; kk < kc; ++kk) {
          std::memcpy(dst + kk * kNr, data + (pc + kk) * ld + first, valid * sizeof(float));
          std::fill(dst + kk * kNr + valid, dst + (kk + 1) * kNr, 0.0f);
        }
      } else if (valid == kNr) {
        transposeInto(data + first * ld + pc, ld, kc, dst);
      } else {
        for (std::size_t kk = 0; kk < kc; ++kk)
          for (std::size_t r = 0; r < kNr; ++r) dst[kk * kNr + r] = r < valid ? data[(first + r) * ld + pc + kk] : 0.0f;
      }
    }
  }
}

void packRight(std::size_t outer, std::size_t depth, const float* data, std::size_t ld, bool depthMajor, float* out,
               ThreadPool& pool) {
  const std::size_t panels = panelCount(kNr, outer);
  if (outer * depth < (std::size_t{1} << 16) || pool.concurrency() == 1) {
    packPanelsOf(outer, depth, data, ld, depthMajor, 0, panels, out);
    return;
  }
  pool.parallelFor(panels, pool.grainFor(panels), [&](std::size_t p0, std::size_t p1, unsigned) {
    packPanelsOf(outer, depth, data, ld, depthMajor, p0, p1, out);
  });
}

// ---- the left operand, copied a tile at a time ----
//
// A tile is kMr rows of A over kc depth steps. Copied from A stored row by
// row, the tile keeps that form, row r's steps at r * kKc: a plain copy (or
// widening) of each row. Copied from A stored transposed, it takes the
// form of a packed panel, step kk's kMr values at kk * kMr: a plain copy of
// each step. Rows past A's edge are zeros.

template <class T>
void widen(const T* from, std::size_t count, float* to) {
  if constexpr (std::is_same_v<T, float>) {
    std::memcpy(to, from, count * sizeof(float));
  } else {
    platform::dsp::halfToFloat(from, to, count);
  }
}

template <class T>
void copyTile(const T* a, std::size_t ld, bool transposed, std::size_t first, std::size_t rows, std::size_t pc,
              std::size_t kc, float* tile) {
  if (!transposed) {
    for (std::size_t r = 0; r < rows; ++r) widen(a + (first + r) * ld + pc, kc, tile + r * kKc);
    for (std::size_t r = rows; r < kMr; ++r) std::fill(tile + r * kKc, tile + r * kKc + kc, 0.0f);
    return;
  }
  for (std::size_t kk = 0; kk < kc; ++kk) {
    widen(a + (pc + kk) * ld + first, rows, tile + kk * kMr);
    std::fill(tile + kk * kMr + rows, tile + (kk + 1) * kMr, 0.0f);
  }
}

// Tiles [i0, i1) of A (M = `m` rows) for the depth block at pc, one after
// another kMr * kKc floats apart.
void copyTiles(const GemmOperand& a, std::size_t m, std::size_t i0, std::size_t i1, std::size_t pc, std::size_t kc,
               float* out) {
  for (std::size_t i = i0; i < i1; ++i) {
    const std::size_t first = i * kMr, rows = std::min(kMr, m - first);
    float* tile = out + (i - i0) * kMr * kKc;
    if (a.half != nullptr) {
      copyTile(a.half, a.ld, a.transposed, first, rows, pc, kc, tile);
    } else {
      copyTile(a.data, a.ld, a.transposed, first, rows, pc, kc, tile);
    }
  }
}

// ---- register tiles: kMr rows by kNr columns of C over kc depth steps ----
//
// `a` holds a tile of A in either form (`Rows`: row r's steps `lda` apart;
// otherwise step kk's rows kMr apart), `b` kc steps of kNr values. Only
// `rows` x `cols` of the tile are stored; with `accumulate` the tile is
// added to what C holds, otherwise it replaces it.
using TileKernel = void (*)(std::size_t kc, const float* a, std::size_t lda, const float* b, float* c,
                            std::size_t ldc, std::size_t rows, std::size_t cols, bool accumulate);

template <bool Rows>
constexpr std::size_t at(std::size_t row, std::size_t step, std::size_t lda) {
  return Rows ? row * lda + step : step * kMr + row;
}

template <bool Rows>
void tileGeneric(std::size_t kc, const float* a, std::size_t lda, const float* b, float* c, std::size_t ldc,
                 std::size_t rows, std::size_t cols, bool accumulate) {
  float acc[kMr][kNr] = {};
  for (std::size_t k = 0; k < kc; ++k) {
    const float* bk = b + k * kNr;
    for (std::size_t i = 0; i < kMr; ++i) {
      const float ai = a[at<Rows>(i, k, lda)];
      for (std::size_t j = 0; j < kNr; ++j) acc[i][j] += ai * bk[j];
    }
  }
  for (std::size_t i = 0; i < rows; ++i) {
    float* row = c + i * ldc;
    for (std::size_t j = 0; j < cols; ++j) row[j] = accumulate ? row[j] + acc[i][j] : acc[i][j];
  }
}

#if defined(KV_PACKED_X86)

template <bool Rows>
__attribute__((target("avx512f,fma"))) void tileAvx512(std::size_t kc, const float* a, std::size_t lda,
                                                       const float* b, float* c, std::size_t ldc, std::size_t rows,
                                                       std::size_t cols, bool accumulate) {
  // The tile of C is wanted at the end: its lines are fetched meanwhile.
  for (std::size_t i = 0; i < rows; ++i) {
    _mm_prefetch(reinterpret_cast<const char*>(c + i * ldc), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c + i * ldc + 16), _MM_HINT_T0);
  }
  __m512 acc[kMr][2];
#pragma GCC unroll 12
  for (std::size_t i = 0; i < kMr; ++i) {
    acc[i][0] = _mm512_setzero_ps();
    acc[i][1] = _mm512_setzero_ps();
  }
  for (std::size_t k = 0; k < kc; ++k) {
    const __m512 b0 = _mm512_loadu_ps(b + k * kNr);
    const __m512 b1 = _mm512_loadu_ps(b + k * kNr + 16);
#pragma GCC unroll 12
    for (std::size_t i = 0; i < kMr; ++i) {
      const __m512 ai = _mm512_set1_ps(a[at<Rows>(i, k, lda)]);
      acc[i][0] = _mm512_fmadd_ps(ai, b0, acc[i][0]);
      acc[i][1] = _mm512_fmadd_ps(ai, b1, acc[i][1]);
    }
  }
  const auto low = static_cast<__mmask16>(cols >= 16 ? 0xFFFFu : (1u << cols) - 1u);
  const auto high = static_cast<__mmask16>(cols <= 16 ? 0u : cols >= 32 ? 0xFFFFu : (1u << (cols - 16)) - 1u);
#pragma GCC unroll 12
  for (std::size_t i = 0; i < kMr; ++i) {
    if (i >= rows) break;
    float* row = c + i * ldc;
    __m512 v0 = acc[i][0], v1 = acc[i][1];
    if (accumulate) {
      v0 = _mm512_add_ps(v0, _mm512_maskz_loadu_ps(low, row));
      v1 = _mm512_add_ps(v1, _mm512_maskz_loadu_ps(high, row + 16));
    }
    _mm512_mask_storeu_ps(row, low, v0);
    _mm512_mask_storeu_ps(row + 16, high, v1);
  }
}

// Six rows by sixteen columns of the tile: AVX2 has half the registers.
template <bool Rows>
__attribute__((target("avx2,fma"))) void quarterAvx2(std::size_t kc, const float* a, std::size_t lda,
                                                     const float* b, float* c, std::size_t ldc, std::size_t rows,
                                                     std::size_t cols, bool accumulate) {
  __m256 acc[6][2];
#pragma GCC unroll 6
  for (std::size_t i = 0; i < 6; ++i) {
    acc[i][0] = _mm256_setzero_ps();
    acc[i][1] = _mm256_setzero_ps();
  }
  for (std::size_t k = 0; k < kc; ++k) {
    const __m256 b0 = _mm256_loadu_ps(b + k * kNr);
    const __m256 b1 = _mm256_loadu_ps(b + k * kNr + 8);
#pragma GCC unroll 6
    for (std::size_t i = 0; i < 6; ++i) {
      const __m256 ai = _mm256_broadcast_ss(a + at<Rows>(i, k, lda));
      acc[i][0] = _mm256_fmadd_ps(ai, b0, acc[i][0]);
      acc[i][1] = _mm256_fmadd_ps(ai, b1, acc[i][1]);
    }
  }
  if (rows >= 6 && cols >= 16) {
#pragma GCC unroll 6
    for (std::size_t i = 0; i < 6; ++i) {
      float* row = c + i * ldc;
      __m256 v0 = acc[i][0], v1 = acc[i][1];
      if (accumulate) {
        v0 = _mm256_add_ps(v0, _mm256_loadu_ps(row));
        v1 = _mm256_add_ps(v1, _mm256_loadu_ps(row + 8));
      }
      _mm256_storeu_ps(row, v0);
      _mm256_storeu_ps(row + 8, v1);
    }
    return;
  }
  alignas(32) float tile[6][16];
  for (std::size_t i = 0; i < 6; ++i) {
    _mm256_store_ps(tile[i], acc[i][0]);
    _mm256_store_ps(tile[i] + 8, acc[i][1]);
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(rows, 6); ++i) {
    float* row = c + i * ldc;
    for (std::size_t j = 0; j < std::min<std::size_t>(cols, 16); ++j)
      row[j] = accumulate ? row[j] + tile[i][j] : tile[i][j];
  }
}

template <bool Rows>
void tileAvx2(std::size_t kc, const float* a, std::size_t lda, const float* b, float* c, std::size_t ldc,
              std::size_t rows, std::size_t cols, bool accumulate) {
  for (std::size_t r = 0; r < kMr && r < rows; r += 6) {
    for (std::size_t q = 0; q < kNr && q < cols; q += 16) {
      quarterAvx2<Rows>(kc, a + at<Rows>(r, 0, lda), lda, b + q, c + r * ldc + q, ldc, rows - r, cols - q, accumulate);
    }
  }
}

#endif

// The kernel for each form of the left tile.
struct TileKernels {
  TileKernel rows = nullptr, panel = nullptr;
};

std::atomic<MicroKernel> forcedKernel{MicroKernel::generic};
std::atomic<bool> kernelForced{false};

TileKernels kernelsFor(MicroKernel which) {
  switch (which) {
#if defined(KV_PACKED_X86)
    case MicroKernel::avx512:
      return {&tileAvx512<true>, &tileAvx512<false>};
    case MicroKernel::avx2:
      return {&tileAvx2<true>, &tileAvx2<false>};
#endif
    default:
      return {&tileGeneric<true>, &tileGeneric<false>};
  }
}

TileKernels tileKernels() {
  if (kernelForced.load(std::memory_order_relaxed)) return kernelsFor(forcedKernel.load(std::memory_order_relaxed));
  static const TileKernels best = kernelsFor(availableMicroKernels().back());
  return best;
}

// ---- products with a single row or column ----

// y[0, n) += s x[0, n).
KV_MULTIVERSION
void axpy(float s, const float* __restrict x, std::size_t n, float* __restrict y) {
  for (std::size_t j = 0; j < n; ++j) y[j] += s * x[j];
}

// `count` values `stride` apart (fp32 or fp16) as contiguous floats: the
// values themselves when they already are, or `copy` filled with them.
template <class T>
const float* contiguous(const T* values, std::size_t count, std::size_t stride, std::vector<float>& copy) {
  if constexpr (std::is_same_v<T, float>) {
    if (stride == 1 || count <= 1) return values;
  }
  copy.resize(count);
  if (stride == 1) {
    widen(values, count, copy.data());
  } else {
    for (std::size_t i = 0; i < count; ++i) widen(values + i * stride, 1, copy.data() + i);
  }
  return copy.data();
}

// Depth steps of one widened fp16 row a dot product takes at a time.
constexpr std::size_t kDotChunk = 512;

// C[:, 0] = A b for A stored row by row: one dot product per row of A, the
// weights of a decoder step's projections read once, in place.
void productWithColumn(std::size_t m, std::size_t k, const GemmOperand& a, const float* column, float* c,
                       std::size_t step, const Epilogue& epilogue, ThreadPool& pool) {
  auto run = [&](std::size_t i0, std::size_t i1) {
    float widened[kDotChunk];
    for (std::size_t i = i0; i < i1; ++i) {
      float s = 0.0f;
      if (a.half == nullptr) {
        s = dot(a.data + i * a.ld, column, k);
      } else {
        for (std::size_t p = 0; p < k; p += kDotChunk) {
          const std::size_t count = std::min(kDotChunk, k - p);
          platform::dsp::halfToFloat(a.half + i * a.ld + p, widened, count);
          s += dot(widened, column + p, count);
        }
      }
      if (epilogue.rowBias) s += epilogue.rowBias[i];
      if (epilogue.columnBias) s += epilogue.columnBias[0];
      c[i * step] = s;
    }
    if (epilogue.activation != Activation::none) {
      if (step == 1) {
        applyActivation(c + i0, i1 - i0, epilogue.activation);
      } else {
        for (std::size_t i = i0; i < i1; ++i) applyActivation(c + i * step, 1, epilogue.activation);
      }
    }
  };
  if (pool.concurrency() > 1 && m * k >= kPackedSerialWork) {
    pool.parallelFor(m, pool.grainFor(m, 16), [&](std::size_t i0, std::size_t i1, unsigned) { run(i0, i1); });
  } else {
    run(0, m);
  }
}

// C[0, :] = a B for a single row a: dot products with the rows of B stored
// transposed, or B's rows scaled and summed.
void productWithRow(std::size_t n, std::size_t k, const float* row, const GemmOperand& b, float* c,
                    std::size_t step, const Epilogue& epilogue, ThreadPool& pool) {
  auto run = [&](std::size_t j0, std::size_t j1) {
    std::vector<float> sums;
    float* out = c + j0;
    if (step != 1) {
      sums.assign(j1 - j0, 0.0f);
      out = sums.data();
    }
    if (b.transposed) {
      for (std::size_t j = j0; j < j1; ++j) out[j - j0] = dot(b.data + j * b.ld, row, k);
    } else {
      std::fill(out, out + (j1 - j0), 0.0f);
      for (std::size_t p = 0; p < k; ++p) axpy(row[p], b.data + p * b.ld + j0, j1 - j0, out);
    }
    applyEpilogue(out, 1, j1 - j0, j1 - j0, epilogue.rowBias,
                  epilogue.columnBias ? epilogue.columnBias + j0 : nullptr, epilogue.activation);
    if (step != 1)
      for (std::size_t j = j0; j < j1; ++j) c[j * step] = out[j - j0];
  };
  if (pool.concurrency() > 1 && n * k >= kPackedSerialWork) {
    pool.parallelFor(n, pool.grainFor(n, 64), [&](std::size_t j0, std::size_t j1, unsigned) { run(j0, j1); });
  } else {
    run(0, n);
  }
}

// ---- scratch kept per thread ----

// Floats of scratch a thread keeps between products (16 MB: the packed
// activations of a long input); more is memory of the one call's own.
constexpr std::size_t kKeptScratch = std::size_t{1} << 22;

// One buffer of scratch, kept per thread between products up to
// kKeptScratch floats: fresh memory for every call costs a page fault per
// page on first touch, more than the work it holds. A thread runs one
// product at a time (a product inside a pool task runs inline and uses no
// buffer of the task's), so a kind of buffer is never shared.
enum class ScratchKind { packedRight, leftTile, transposedResult, count };

class Scratch {
 public:
  explicit Scratch(ScratchKind kind) : kind_(static_cast<std::size_t>(kind)) {}
  float* take(std::size_t floats) {
    if (floats > kKeptScratch) {
      own_.reset(new float[floats]);
      return own_.get();
    }
    constexpr auto kinds = static_cast<std::size_t>(ScratchKind::count);
    thread_local std::unique_ptr<float[]> kept[kinds];
    thread_local std::size_t keptSize[kinds] = {};
    if (keptSize[kind_] < floats) {
      kept[kind_].reset(new float[floats]);
      keptSize[kind_] = floats;
    }
    return kept[kind_].get();
  }

 private:
  std::size_t kind_;
  std::unique_ptr<float[]> own_;
};

// to[j * ldTo + i] = from[i * ldFrom + j] for a rows x cols block, in
// squares that stay in the first-level cache.
KV_MULTIVERSION
void transposeBlock(const float* __restrict from, std::size_t ldFrom, std::size_t rows, std::size_t cols,
                    float* __restrict to, std::size_t ldTo) {
  constexpr std::size_t kSide = 16;
  for (std::size_t j0 = 0; j0 < cols; j0 += kSide) {
    const std::size_t j1 = std::min(cols, j0 + kSide);
    for (std::size_t i0 = 0; i0 < rows; i0 += kSide) {
      const std::size_t i1 = std::min(rows, i0 + kSide);
      for (std::size_t j = j0; j < j1; ++j)
        for (std::size_t i = i0; i < i1; ++i) to[j * ldTo + i] = from[i * ldFrom + j];
    }
  }
}

}  // namespace

std::vector<MicroKernel> availableMicroKernels() {
  std::vector<MicroKernel> kernels{MicroKernel::generic};
#if defined(KV_PACKED_X86)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) kernels.push_back(MicroKernel::avx2);
  if (__builtin_cpu_supports("avx512f")) kernels.push_back(MicroKernel::avx512);
#endif
  return kernels;
}

void useMicroKernel(std::optional<MicroKernel> which) {
  if (which) forcedKernel.store(*which, std::memory_order_relaxed);
  kernelForced.store(which.has_value(), std::memory_order_relaxed);
}

void gemmPacked(std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b, float* c,
                std::size_t ldc, const Epilogue& epilogue, ThreadPool& pool, bool transposedC) {
  if (m == 0 || n == 0) return;
  if (b.half != nullptr) throw KernelError("matrix product: the right operand cannot be fp16");
  // Element (i, j) of C.
  const std::size_t rowStep = transposedC ? 1 : ldc, columnStep = transposedC ? ldc : 1;
  if (k == 0) {
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) c[i * rowStep + j * columnStep] = 0.0f;
    if (transposedC) {
      // Rows of the stored result are C's columns.
      for (std::size_t j = 0; j < n; ++j)
        applyEpilogue(c + j * ldc, 1, m, ldc, epilogue.columnBias ? epilogue.columnBias + j : nullptr,
                      epilogue.rowBias, epilogue.activation);
    } else {
      applyEpilogue(c, m, n, ldc, epilogue.rowBias, epilogue.columnBias, epilogue.activation);
    }
    return;
  }
  if (n == 1 && !a.transposed) {
    // A column of B: K values (B stored K x 1 has them one row apart).
    std::vector<float> copy;
    const float* column = contiguous(b.data, k, b.transposed ? 1 : b.ld, copy);
    productWithColumn(m, k, a, column, c, rowStep, epilogue, pool);
    return;
  }
  if (m == 1 && a.half == nullptr) {
    std::vector<float> copy;
    const float* row = contiguous(a.data, k, a.transposed ? a.ld : 1, copy);
    productWithRow(n, k, row, b, c, columnStep, epilogue, pool);
    return;
  }

  const std::size_t mPanels = panelCount(kMr, m), nPanels = panelCount(kNr, n);
  // B is packed here, once per call, and shared by every task.
  Scratch bScratch(ScratchKind::packedRight);
  float* bp = bScratch.take(panelCount(kNr, n) * kNr * k);
  packRight(n, k, b.data, b.ld, !b.transposed, bp, pool);

  // Tasks: blocks of up to kBlockPanels row panels by runs of column panels,
  // a few per thread when the product is large, so that a slower or
  // preempted thread does not hold up the rest. Rows are split first: A is
  // the operand read from memory (a layer's weights), and a task of rows of
  // its own reads them once, while the packed B is shared by all.
  const std::size_t work = m * n * k;
  std::size_t blockPanels = std::min(mPanels, kBlockPanels);
  std::size_t runPanels = nPanels;
  const std::size_t threads = pool.concurrency();
  if (threads > 1 && work >= kPackedSerialWork) {
    const std::size_t wanted = std::clamp<std::size_t>(work / kPackedTaskWork, threads, 4 * threads);
    blockPanels = std::clamp<std::size_t>((mPanels + wanted - 1) / wanted, 1, kBlockPanels);
    const std::size_t mBlocks = (mPanels + blockPanels - 1) / blockPanels;
    // Too few rows to go round: columns too.
    if (mBlocks < threads) {
      const std::size_t runs = std::min(nPanels, (wanted + mBlocks - 1) / mBlocks);
      runPanels = (nPanels + runs - 1) / runs;
    }
  }
  if (transposedC) runPanels = std::min(runPanels, kTransposedRunPanels);
  const std::size_t mBlocks = (mPanels + blockPanels - 1) / blockPanels;
  const std::size_t nRuns = (nPanels + runPanels - 1) / runPanels;
  const TileKernels kernels = tileKernels();
  const TileKernel kernel = a.transposed ? kernels.panel : kernels.rows;
  auto task = [&](std::size_t t) {
    const std::size_t mb = t / nRuns, nr = t % nRuns;
    const std::size_t i0 = mb * blockPanels, i1 = std::min(mPanels, i0 + blockPanels);
    const std::size_t j0 = nr * runPanels, j1 = std::min(nPanels, j0 + runPanels);
    const std::size_t rows = std::min(m, i1 * kMr) - i0 * kMr, cols = std::min(n, j1 * kNr) - j0 * kNr;
    // The task's block of C: in place, or (stored transposed) in scratch
    // until it is complete.
    Scratch tileScratch(ScratchKind::leftTile), resultScratch(ScratchKind::transposedResult);
    float* tile = tileScratch.take(kMr * kKc);
    float* block = c + i0 * kMr * ldc + j0 * kNr;
    std::size_t ldBlock = ldc;
    if (transposedC) {
      ldBlock = (j1 - j0) * kNr;
      block = resultScratch.take(rows * ldBlock);
    }
    for (std::size_t pc = 0; pc < k; pc += kKc) {
      const std::size_t kc = std::min(kKc, k - pc);
      const bool last = pc + kc == k;
      const float* bBlock = bp + pc * nPanels * kNr;
      for (std::size_t i = i0; i < i1; ++i) {
        const std::size_t tileRows = std::min(kMr, m - i * kMr);
        // A whole tile of fp32 rows is read where it lies; the edge tile
        // (zeros past A's last row) and the other forms are copied.
        const float* aTile = tile;
        std::size_t lda = kKc;
        if (a.half == nullptr && !a.transposed && tileRows == kMr) {
          aTile = a.data + i * kMr * a.ld + pc;
          lda = a.ld;
        } else {
          copyTiles(a, m, i, i + 1, pc, kc, tile);
        }
        for (std::size_t j = j0; j < j1; ++j) {
          const std::size_t tileCols = std::min(kNr, n - j * kNr);
          float* out = block + (i - i0) * kMr * ldBlock + (j - j0) * kNr;
          kernel(kc, aTile, lda, bBlock + j * kc * kNr, out, ldBlock, tileRows, tileCols, pc > 0);
          if (last) {
            applyEpilogue(out, tileRows, tileCols, ldBlock, epilogue.rowBias ? epilogue.rowBias + i * kMr : nullptr,
                          epilogue.columnBias ? epilogue.columnBias + j * kNr : nullptr, epilogue.activation);
          }
        }
      }
    }
    if (transposedC) transposeBlock(block, ldBlock, rows, cols, c + j0 * kNr * ldc + i0 * kMr, ldc);
  };
  const std::size_t tasks = mBlocks * nRuns;
  if (tasks == 1 || threads == 1) {
    for (std::size_t t = 0; t < tasks; ++t) task(t);
    return;
  }
  pool.parallelFor(tasks, 1, [&](std::size_t t0, std::size_t t1, unsigned) {
    for (std::size_t t = t0; t < t1; ++t) task(t);
  });
}

// The sum of x[i] y[i]: sixteen partial sums, so the loop vectorises.
KV_MULTIVERSION
float dot(const float* __restrict x, const float* __restrict y, std::size_t k) {
  constexpr std::size_t kLanes = 16;
  float partial[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= k; i += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) partial[l] += x[i + l] * y[i + l];
  float tail = 0.0f;
  for (; i < k; ++i) tail += x[i] * y[i];
  for (std::size_t l = 0; l < kLanes / 2; ++l) partial[l] += partial[l + kLanes / 2];
  for (std::size_t l = 0; l < kLanes / 4; ++l) partial[l] += partial[l + kLanes / 4];
  for (std::size_t l = 0; l < kLanes / 8; ++l) partial[l] += partial[l + kLanes / 8];
  return (partial[0] + partial[1]) + tail;
}

}  // namespace platform::ml::kernels::detail
