// Matrix products over packed panels: our own blocking and register tiles,
// so that a constant operand is packed once at load instead of by BLAS on
// every call, and the work splits across the pool by tiles of the result.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/ml/kernels/activation.h"
#include "platform/ml/kernels/gemm.h"
#include "platform/ml/kernels/packed_matrix.h"
#include "platform/ml/kernels/vector_math.h"
#include "platform/sys/huge_page_allocator.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KV_PACKED_X86 1
#endif

namespace platform::ml::kernels {

namespace detail {

namespace {

constexpr std::size_t kMr = kLeftPanel, kNr = kRightPanel, kKc = kPackDepth;

// Rows of the left operand one task keeps in L2 against a block of depth.
constexpr std::size_t kBlockPanels = 20;
// Multiply-adds below which a product runs on the calling thread only.
constexpr std::size_t kPackedSerialWork = std::size_t{1} << 18;
// Multiply-adds a task should carry at least: fewer make hand-off dominate.
constexpr std::size_t kPackedTaskWork = std::size_t{1} << 20;

std::size_t panelCount(std::size_t width, std::size_t outer) { return (outer + width - 1) / width; }

// Source rows of one panel are widened here before they are interleaved.
template <class T>
struct Source;

template <>
struct Source<float> {
  static void load(const float* from, std::size_t count, float* to) { std::memcpy(to, from, count * sizeof(float)); }
};

template <>
struct Source<platform::dsp::HalfBits> {
  static void load(const platform::dsp::HalfBits* from, std::size_t count, float* to) {
    platform::dsp::halfToFloat(from, to, count);
  }
};

// dst[kk * width + r] = src[r * ld + kk]: a panel's rows written as its
// columns, 16 depth steps at a time, so that the rows' cache lines are read
// while they are in the first-level cache and every store is sequential.
KV_MULTIVERSION
void transposeInto(const float* __restrict src, std::size_t ld, std::size_t width, std::size_t kc,
                   float* __restrict dst) {
  constexpr std::size_t kStep = 16;
  std::size_t kk0 = 0;
  for (; kk0 + kStep <= kc; kk0 += kStep) {
    float block[kStep][kRightPanel];
    for (std::size_t r = 0; r < width; ++r) {
      const float* row = src + r * ld + kk0;
      for (std::size_t kk = 0; kk < kStep; ++kk) block[kk][r] = row[kk];
    }
    for (std::size_t kk = 0; kk < kStep; ++kk)
      for (std::size_t r = 0; r < width; ++r) dst[(kk0 + kk) * width + r] = block[kk][r];
  }
  for (; kk0 < kc; ++kk0)
    for (std::size_t r = 0; r < width; ++r) dst[kk0 * width + r] = src[r * ld + kk0];
}

template <class T>
void packPanelsOf(std::size_t width, std::size_t outer, std::size_t depth, const T* data, std::size_t ld,
                  bool depthMajor, std::size_t p0, std::size_t p1, float* out) {
  const std::size_t panels = panelCount(width, outer);
  std::vector<float> row(depthMajor ? 0 : std::min(depth, kKc));
  for (std::size_t pc = 0; pc < depth; pc += kKc) {
    const std::size_t kc = std::min(kKc, depth - pc);
    for (std::size_t p = p0; p < p1; ++p) {
      float* dst = out + pc * panels * width + p * kc * width;
      const std::size_t first = p * width, valid = std::min(width, outer - first);
      if (depthMajor) {
        // Each depth step's values of the panel are contiguous in the source.
        for (std::size_t kk = 0; kk < kc; ++kk) {
          Source<T>::load(data + (pc + kk) * ld + first, valid, dst + kk * width);
          std::fill(dst + kk * width + valid, dst + (kk + 1) * width, 0.0f);
        }
        continue;
      }
      // Rows of the source become columns of the panel.
      if constexpr (std::is_same_v<T, float>) {
        if (valid == width) {
          transposeInto(data + first * ld + pc, ld, width, kc, dst);
          continue;
        }
      }
      for (std::size_t r = 0; r < width; ++r) {
        if (r >= valid) {
          for (std::size_t kk = 0; kk < kc; ++kk) dst[kk * width + r] = 0.0f;
          continue;
        }
        Source<T>::load(data + (first + r) * ld + pc, kc, row.data());
        for (std::size_t kk = 0; kk < kc; ++kk) dst[kk * width + r] = row[kk];
      }
    }
  }
}

template <class T>
void packParallel(std::size_t width, std::size_t outer, std::size_t depth, const T* data, std::size_t ld,
                  bool depthMajor, float* out, ThreadPool& pool) {
  const std::size_t panels = panelCount(width, outer);
  if (panels == 0 || depth == 0) return;
  if (outer * depth < (std::size_t{1} << 16)) {
    packPanelsOf(width, outer, depth, data, ld, depthMajor, 0, panels, out);
    return;
  }
  pool.parallelFor(panels, pool.grainFor(panels), [&](std::size_t p0, std::size_t p1, unsigned) {
    packPanelsOf(width, outer, depth, data, ld, depthMajor, p0, p1, out);
  });
}

// ---- register tiles: kMr rows by kNr columns of C over kc depth steps ----
//
// `a` holds kc steps of kMr values, `b` kc steps of kNr values. Only `rows`
// x `cols` of the tile are stored; with `accumulate` the tile is added to
// what C holds, otherwise it replaces it.
using TileKernel = void (*)(std::size_t kc, const float* a, const float* b, float* c, std::size_t ldc,
                            std::size_t rows, std::size_t cols, bool accumulate);

void tileGeneric(std::size_t kc, const float* a, const float* b, float* c, std::size_t ldc, std::size_t rows,
                 std::size_t cols, bool accumulate) {
  float acc[kMr][kNr] = {};
  for (std::size_t k = 0; k < kc; ++k) {
    const float* bk = b + k * kNr;
    for (std::size_t i = 0; i < kMr; ++i) {
      const float ai = a[k * kMr + i];
      for (std::size_t j = 0; j < kNr; ++j) acc[i][j] += ai * bk[j];
    }
  }
  for (std::size_t i = 0; i < rows; ++i) {
    float* row = c + i * ldc;
    for (std::size_t j = 0; j < cols; ++j) row[j] = accumulate ? row[j] + acc[i][j] : acc[i][j];
  }
}

#if defined(KV_PACKED_X86)

__attribute__((target("avx512f,fma"))) void tileAvx512(std::size_t kc, const float* a, const float* b, float* c,
                                                       std::size_t ldc, std::size_t rows, std::size_t cols,
                                                       bool accumulate) {
  __m512 acc[kMr][2];
#pragma GCC unroll 12
  for (std::size_t i = 0; i < kMr; ++i) {
    acc[i][0] = _mm512_setzero_ps();
    acc[i][1] = _mm512_setzero_ps();
  }
  for (std::size_t k = 0; k < kc; ++k) {
    const __m512 b0 = _mm512_loadu_ps(b + k * kNr);
    const __m512 b1 = _mm512_loadu_ps(b + k * kNr + 16);
    const float* ak = a + k * kMr;
#pragma GCC unroll 12
    for (std::size_t i = 0; i < kMr; ++i) {
      const __m512 ai = _mm512_set1_ps(ak[i]);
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
__attribute__((target("avx2,fma"))) void quarterAvx2(std::size_t kc, const float* a, const float* b, float* c,
                                                     std::size_t ldc, std::size_t rows, std::size_t cols,
                                                     bool accumulate) {
  __m256 acc[6][2];
#pragma GCC unroll 6
  for (std::size_t i = 0; i < 6; ++i) {
    acc[i][0] = _mm256_setzero_ps();
    acc[i][1] = _mm256_setzero_ps();
  }
  for (std::size_t k = 0; k < kc; ++k) {
    const __m256 b0 = _mm256_loadu_ps(b + k * kNr);
    const __m256 b1 = _mm256_loadu_ps(b + k * kNr + 8);
    const float* ak = a + k * kMr;
#pragma GCC unroll 6
    for (std::size_t i = 0; i < 6; ++i) {
      const __m256 ai = _mm256_broadcast_ss(ak + i);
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

void tileAvx2(std::size_t kc, const float* a, const float* b, float* c, std::size_t ldc, std::size_t rows,
              std::size_t cols, bool accumulate) {
  for (std::size_t r = 0; r < kMr && r < rows; r += 6) {
    for (std::size_t q = 0; q < kNr && q < cols; q += 16) {
      quarterAvx2(kc, a + r, b + q, c + r * ldc + q, ldc, rows - r, cols - q, accumulate);
    }
  }
}

#endif

// c[0, cols) = row . panel j of a right operand packed for `panels` panels
// over `depth` steps.
KV_MULTIVERSION
void rowTimesPanel(const float* __restrict row, const float* __restrict packed, std::size_t panels, std::size_t j,
                   std::size_t depth, float* __restrict c, std::size_t cols) {
  float acc[kNr] = {};
  for (std::size_t pc = 0; pc < depth; pc += kKc) {
    const std::size_t kc = std::min(kKc, depth - pc);
    const float* __restrict panel = packed + pc * panels * kNr + j * kc * kNr;
    for (std::size_t kk = 0; kk < kc; ++kk) {
      const float v = row[pc + kk];
      for (std::size_t q = 0; q < kNr; ++q) acc[q] += v * panel[kk * kNr + q];
    }
  }
  for (std::size_t q = 0; q < cols; ++q) c[q] = acc[q];
}

std::atomic<TileKernel> forcedKernel{nullptr};

TileKernel kernelFor(MicroKernel which) {
  switch (which) {
#if defined(KV_PACKED_X86)
    case MicroKernel::avx512:
      return &tileAvx512;
    case MicroKernel::avx2:
      return &tileAvx2;
#endif
    default:
      return &tileGeneric;
  }
}

TileKernel tileKernel() {
  if (const TileKernel forced = forcedKernel.load(std::memory_order_relaxed)) return forced;
  static const TileKernel best = kernelFor(availableMicroKernels().back());
  return best;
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
  forcedKernel.store(which ? kernelFor(*which) : nullptr, std::memory_order_relaxed);
}

std::size_t packedFloats(std::size_t width, std::size_t outer, std::size_t depth) {
  return panelCount(width, outer) * width * depth;
}

void packPanels(std::size_t width, std::size_t outer, std::size_t depth, const float* data, std::size_t ld,
                bool depthMajor, float* out, ThreadPool& pool) {
  packParallel(width, outer, depth, data, ld, depthMajor, out, pool);
}

namespace {

// Floats of packing scratch a thread keeps between products; a larger
// operand gets memory of its own for the one call.
constexpr std::size_t kKeptScratch = std::size_t{1} << 20;

// The packing buffer of one operand, kept per thread between products up to
// kKeptScratch floats: fresh memory for every call costs a page fault per
// page on first touch, more than the packing itself. A thread runs one
// product at a time (a product inside a pool task runs inline and packs
// nothing for another), so its two buffers are never shared.
class PackScratch {
 public:
  explicit PackScratch(int operand) : operand_(operand) {}
  float* take(std::size_t floats) {
    if (floats > kKeptScratch) {
      own_.reset(new float[floats]);
      return own_.get();
    }
    thread_local std::unique_ptr<float[]> kept[2];
    thread_local std::size_t keptSize[2] = {0, 0};
    if (keptSize[operand_] < floats) {
      kept[operand_].reset(new float[floats]);
      keptSize[operand_] = floats;
    }
    return kept[operand_].get();
  }

 private:
  int operand_;
  std::unique_ptr<float[]> own_;
};

}  // namespace

void gemmPacked(std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b, float* c,
                std::size_t ldc, const Epilogue& epilogue, ThreadPool& pool) {
  if (m == 0 || n == 0) return;
  auto check = [](const GemmOperand& o, PackedMatrix::Side side, std::size_t outer, std::size_t depth) {
    if (o.packed != nullptr &&
        (o.packed->side() != side || o.packed->outer() != outer || o.packed->depth() != depth))
      throw KernelError("matrix product: a packed operand of " + std::to_string(o.packed->outer()) + " x " +
                        std::to_string(o.packed->depth()) + " where " + std::to_string(outer) + " x " +
                        std::to_string(depth) + " is needed");
  };
  check(a, PackedMatrix::Side::left, m, k);
  check(b, PackedMatrix::Side::right, n, k);
  if (k == 0) {
    for (std::size_t r = 0; r < m; ++r) std::fill(c + r * ldc, c + r * ldc + n, 0.0f);
    applyEpilogue(c, m, n, ldc, epilogue.rowBias, epilogue.columnBias, epilogue.activation);
    return;
  }
  const std::size_t mPanels = panelCount(kMr, m), nPanels = panelCount(kNr, n);
  if (m == 1 && b.packed != nullptr && a.packed == nullptr) {
    // One row (a decoder step's projection): read the panels once, with no
    // register tile of twelve rows for one.
    const float* row = a.data;
    std::vector<float> gathered;
    if (a.transposed && k > 1 && a.ld != 1) {
      gathered.resize(k);
      for (std::size_t i = 0; i < k; ++i) gathered[i] = a.data[i * a.ld];
      row = gathered.data();
    }
    const float* panels = b.packed->panels();
    auto run = [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j) {
        const std::size_t cols = std::min(kNr, n - j * kNr);
        rowTimesPanel(row, panels, nPanels, j, k, c + j * kNr, cols);
        applyEpilogue(c + j * kNr, 1, cols, ldc, epilogue.rowBias,
                      epilogue.columnBias ? epilogue.columnBias + j * kNr : nullptr, epilogue.activation);
      }
    };
    if (pool.concurrency() > 1 && n * k >= kPackedSerialWork)
      pool.parallelFor(nPanels, pool.grainFor(nPanels), [&](std::size_t j0, std::size_t j1, unsigned) { run(j0, j1); });
    else
      run(0, nPanels);
    return;
  }
  // The operand given as stored is packed here, once per call, and shared by
  // every task.
  PackScratch aScratch(0), bScratch(1);
  const float* ap = a.packed ? a.packed->panels() : nullptr;
  const float* bp = b.packed ? b.packed->panels() : nullptr;
  if (ap == nullptr) {
    float* to = aScratch.take(packedFloats(kMr, m, k));
    packParallel(kMr, m, k, a.data, a.ld, a.transposed, to, pool);
    ap = to;
  }
  if (bp == nullptr) {
    float* to = bScratch.take(packedFloats(kNr, n, k));
    packParallel(kNr, n, k, b.data, b.ld, !b.transposed, to, pool);
    bp = to;
  }

  // Tasks: blocks of up to kBlockPanels row panels by runs of column panels,
  // a few per thread when the product is large, so that a slower or
  // preempted thread does not hold up the rest. Tasks of one row block are
  // adjacent: running together they share that block in the outer cache.
  const std::size_t work = m * n * k;
  std::size_t blockPanels = std::min(mPanels, kBlockPanels);
  std::size_t mBlocks = (mPanels + blockPanels - 1) / blockPanels;
  std::size_t runPanels = nPanels, nRuns = 1;
  const std::size_t threads = pool.concurrency();
  if (threads > 1 && work >= kPackedSerialWork) {
    const std::size_t wanted = std::clamp<std::size_t>(work / kPackedTaskWork, threads, 4 * threads);
    if (mBlocks < wanted) {
      nRuns = std::min(nPanels, (wanted + mBlocks - 1) / mBlocks);
      runPanels = (nPanels + nRuns - 1) / nRuns;
      nRuns = (nPanels + runPanels - 1) / runPanels;
    }
    // Too few columns to go round: cut the row blocks finer.
    while (mBlocks * nRuns < threads && blockPanels > 1) {
      blockPanels = (blockPanels + 1) / 2;
      mBlocks = (mPanels + blockPanels - 1) / blockPanels;
    }
  }
  const TileKernel kernel = tileKernel();
  auto task = [&](std::size_t t) {
    const std::size_t mb = t / nRuns, nr = t % nRuns;
    const std::size_t i0 = mb * blockPanels, i1 = std::min(mPanels, i0 + blockPanels);
    const std::size_t j0 = nr * runPanels, j1 = std::min(nPanels, j0 + runPanels);
    for (std::size_t pc = 0; pc < k; pc += kKc) {
      const std::size_t kc = std::min(kKc, k - pc);
      const bool last = pc + kc == k;
      const float* aBlock = ap + pc * mPanels * kMr;
      const float* bBlock = bp + pc * nPanels * kNr;
      for (std::size_t j = j0; j < j1; ++j) {
        const float* bPanel = bBlock + j * kc * kNr;
        const std::size_t cols = std::min(kNr, n - j * kNr);
        for (std::size_t i = i0; i < i1; ++i) {
          const std::size_t rows = std::min(kMr, m - i * kMr);
          float* tile = c + i * kMr * ldc + j * kNr;
          kernel(kc, aBlock + i * kc * kMr, bPanel, tile, ldc, rows, cols, pc > 0);
          if (last) {
            applyEpilogue(tile, rows, cols, ldc, epilogue.rowBias ? epilogue.rowBias + i * kMr : nullptr,
                          epilogue.columnBias ? epilogue.columnBias + j * kNr : nullptr, epilogue.activation);
          }
        }
      }
    }
  };
  const std::size_t tasks = mBlocks * nRuns;
  if (tasks == 1) {
    task(0);
    return;
  }
  pool.parallelFor(tasks, 1, [&](std::size_t t0, std::size_t t1, unsigned) {
    for (std::size_t t = t0; t < t1; ++t) task(t);
  });
}

}  // namespace detail

namespace {

template <class T>
std::shared_ptr<const float[]> packMatrix(PackedMatrix::Side side, std::size_t outer, std::size_t depth, const T* data,
                                          std::size_t ld, bool depthMajor, ThreadPool& pool) {
  const std::size_t width = side == PackedMatrix::Side::left ? detail::kLeftPanel : detail::kRightPanel;
  const std::size_t floats = std::max<std::size_t>(detail::packedFloats(width, outer, depth), 1);
  // Gigabytes for a large network, written once: huge pages take far fewer
  // faults. Every float is written by the packing, so nothing is zeroed.
  const std::size_t bytes = floats * sizeof(float);
  std::shared_ptr<float[]> out(static_cast<float*>(platform::sys::allocateHugePageBacked(bytes)),
                               [bytes](float* p) { platform::sys::freeHugePageBacked(p, bytes); });
  detail::packParallel(width, outer, depth, data, ld, depthMajor, out.get(), pool);
  return out;
}

}  // namespace

PackedMatrix PackedMatrix::pack(Side side, std::size_t outer, std::size_t depth, const float* data, std::size_t ld,
                                bool depthMajor, ThreadPool& pool) {
  PackedMatrix m;
  m.panels_ = packMatrix(side, outer, depth, data, ld, depthMajor, pool);
  m.side_ = side;
  m.outer_ = outer;
  m.depth_ = depth;
  return m;
}

PackedMatrix PackedMatrix::pack(Side side, std::size_t outer, std::size_t depth, const platform::dsp::HalfBits* data,
                                std::size_t ld, bool depthMajor, ThreadPool& pool) {
  PackedMatrix m;
  m.panels_ = packMatrix(side, outer, depth, data, ld, depthMajor, pool);
  m.side_ = side;
  m.outer_ = outer;
  m.depth_ = depth;
  return m;
}

}  // namespace platform::ml::kernels
