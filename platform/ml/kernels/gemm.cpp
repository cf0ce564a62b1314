#include "platform/ml/kernels/gemm.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/dsp/blas.h"
#include "platform/ml/kernels/activation.h"
#include "platform/ml/kernels/vector_math.h"

namespace platform::ml::kernels::detail {

namespace {

// Below this many multiply-adds a product runs as one call: splitting costs
// more than it saves.
constexpr std::size_t kSerialWork = 1 << 16;
// Multiply-adds worth handing to one more thread: a smaller share costs more
// in hand-off than it saves (matrix-vector products of a decoder step).
constexpr std::size_t kWorkPerThread = 1 << 15;

// Multiply-adds per thread from which a product is cut into several blocks
// per thread, how many, and the least height of such a block along the
// longer side (packing the shorter operand once per block stays small
// against the block's own work).
constexpr std::size_t kBalancedWork = std::size_t{1} << 24;
constexpr std::size_t kBlocksPerThread = 4;
constexpr std::size_t kMinBalancedBlock = 64;

// Only after checkBlasSizes.
inline int blasInt(std::size_t v) { return static_cast<int>(v); }

// BLAS takes its sizes and leading dimensions as int.
void checkBlasSizes(std::size_t m, std::size_t n, std::size_t k, std::size_t lda, std::size_t ldb,
                    std::size_t ldc) {
  for (const std::size_t value : {m, n, k, lda, ldb, ldc}) {
    const auto wide = std::min<std::size_t>(value, std::numeric_limits<std::int64_t>::max());
    if (!platform::dsp::fitsInt32(static_cast<std::int64_t>(wide))) {
      throw KernelError("matrix product: a size or row stride of " + std::to_string(value) +
                        " is beyond what BLAS can address");
    }
  }
}

// y[j] = B[j, :] . a for the rows of a row-major B: the matrix-vector
// product of a decoder step. Ours rather than BLAS's, whose call takes a
// lock for its buffer that the pool's threads would queue on.
void rowDots(const float* b, std::size_t ldb, const float* a, std::size_t n, std::size_t k, float* y) {
  for (std::size_t j = 0; j < n; ++j) y[j] = dot(b + j * ldb, a, k);
}

void gemmBlock(bool transA, bool transB, std::size_t m, std::size_t n, std::size_t k,
               const float* a, std::size_t lda, const float* b, std::size_t ldb, float* c,
               std::size_t ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (std::size_t r = 0; r < m; ++r) std::fill(c + r * ldc, c + r * ldc + n, 0.0f);
    return;
  }
  if (m == 1 && transB && (!transA || lda == 1)) {
    rowDots(b, ldb, a, n, k, c);
    return;
  }
  if (m == 1) {
    // Row vector times matrix: y = op(B)^T a.
    const std::size_t incA = transA ? lda : 1;
    if (transB)  // B is n x k
      cblas_sgemv(CblasRowMajor, CblasNoTrans, blasInt(n), blasInt(k), 1.0f, b, blasInt(ldb), a,
                  blasInt(incA), 0.0f, c, 1);
    else  // B is k x n
      cblas_sgemv(CblasRowMajor, CblasTrans, blasInt(k), blasInt(n), 1.0f, b, blasInt(ldb), a,
                  blasInt(incA), 0.0f, c, 1);
    return;
  }
  if (n == 1) {
    const std::size_t incB = transB ? 1 : ldb;
    if (transA)  // A is k x m
      cblas_sgemv(CblasRowMajor, CblasTrans, blasInt(k), blasInt(m), 1.0f, a, blasInt(lda), b,
                  blasInt(incB), 0.0f, c, blasInt(ldc));
    else
      cblas_sgemv(CblasRowMajor, CblasNoTrans, blasInt(m), blasInt(k), 1.0f, a, blasInt(lda), b,
                  blasInt(incB), 0.0f, c, blasInt(ldc));
    return;
  }
  cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
              blasInt(m), blasInt(n), blasInt(k), 1.0f, a, blasInt(lda), b, blasInt(ldb), 0.0f, c,
              blasInt(ldc));
}

void runBlock(bool transA, bool transB, std::size_t m0, std::size_t m1, std::size_t n0,
              std::size_t n1, std::size_t k, const float* a, std::size_t lda, const float* b,
              std::size_t ldb, float* c, std::size_t ldc, const Epilogue& e) {
  const float* aBlock = transA ? a + m0 : a + m0 * lda;
  const float* bBlock = transB ? b + n0 * ldb : b + n0;
  float* cBlock = c + m0 * ldc + n0;
  gemmBlock(transA, transB, m1 - m0, n1 - n0, k, aBlock, lda, bBlock, ldb, cBlock, ldc);
  applyEpilogue(cBlock, m1 - m0, n1 - n0, ldc, e.rowBias ? e.rowBias + m0 : nullptr,
                e.columnBias ? e.columnBias + n0 : nullptr, e.activation);
}

}  // namespace

void gemmSerial(bool transA, bool transB, std::size_t m, std::size_t n, std::size_t k,
                const float* a, std::size_t lda, const float* b, std::size_t ldb, float* c,
                std::size_t ldc, const Epilogue& epilogue) {
  checkBlasSizes(m, n, k, lda, ldb, ldc);
  platform::dsp::initBlas();
  runBlock(transA, transB, 0, m, 0, n, k, a, lda, b, ldb, c, ldc, epilogue);
}

void gemm(bool transA, bool transB, std::size_t m, std::size_t n, std::size_t k, const float* a,
          std::size_t lda, const float* b, std::size_t ldb, float* c, std::size_t ldc,
          const Epilogue& epilogue, ThreadPool& pool) {
  checkBlasSizes(m, n, k, lda, ldb, ldc);
  const std::size_t work = m * n * std::max<std::size_t>(k, 1);
  const std::size_t threads = std::min<std::size_t>(pool.concurrency(), work / kWorkPerThread);
  if (threads <= 1 || work <= kSerialWork) {
    gemmSerial(transA, transB, m, n, k, a, lda, b, ldb, c, ldc, epilogue);
    return;
  }
  platform::dsp::initBlas();
  // Blocks along the longer side (each block packs the other operand once);
  // a grid when that side alone is too short to feed every thread with
  // blocks of useful height. A large product gets a few blocks per thread,
  // taken in turn by whichever thread is free: one block per thread would
  // make every thread wait for the slowest, and a thread the system
  // preempts (or a slower core) would hold up the whole product.
  constexpr std::size_t kMinBlock = 16;
  const std::size_t perThread = work / threads >= kBalancedWork ? kBlocksPerThread : 1;
  const std::size_t blocks = threads * perThread;
  const std::size_t longMin = perThread > 1 ? kMinBalancedBlock : kMinBlock;
  std::size_t mBlocks = 1, nBlocks = 1;
  if (m >= n) {
    mBlocks = std::min(blocks, std::max<std::size_t>(1, m / longMin));
    nBlocks = std::min(blocks / mBlocks, std::max<std::size_t>(1, n / kMinBlock));
  } else {
    nBlocks = std::min(blocks, std::max<std::size_t>(1, n / longMin));
    mBlocks = std::min(blocks / nBlocks, std::max<std::size_t>(1, m / kMinBlock));
  }
  mBlocks = std::max<std::size_t>(mBlocks, 1);
  nBlocks = std::max<std::size_t>(nBlocks, 1);
  // Block edges on multiples of 8 keep the BLAS micro-kernels on full tiles.
  auto edge = [](std::size_t total, std::size_t blocks, std::size_t i) {
    if (i >= blocks) return total;
    const std::size_t raw = total * i / blocks;
    return std::min(total, (raw + 7) / 8 * 8);
  };
  pool.parallelFor(mBlocks * nBlocks, 1, [&](std::size_t begin, std::size_t end, unsigned) {
    for (std::size_t t = begin; t < end; ++t) {
      const std::size_t mi = t / nBlocks, ni = t % nBlocks;
      const std::size_t m0 = edge(m, mBlocks, mi), m1 = edge(m, mBlocks, mi + 1);
      const std::size_t n0 = edge(n, nBlocks, ni), n1 = edge(n, nBlocks, ni + 1);
      if (m0 < m1 && n0 < n1)
        runBlock(transA, transB, m0, m1, n0, n1, k, a, lda, b, ldb, c, ldc, epilogue);
    }
  });
}

}  // namespace platform::ml::kernels::detail
