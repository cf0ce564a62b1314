#pragma once

// Internal to the kernels: a row-major sgemm split over the pool, each task
// a single-threaded BLAS call followed by the fused epilogue on its block
// while it is still in cache.
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/dsp/half.h"
#include "platform/ml/kernels/kernel_types.h"
#include "platform/ml/kernels/thread_pool.h"

namespace platform::ml::kernels::detail {

struct Epilogue {
  const float* rowBias = nullptr;     // one per row of C
  const float* columnBias = nullptr;  // one per column of C
  Activation activation = Activation::none;
};

// C[M, N] = op(A)[M, K] * op(B)[K, N], then the epilogue. op(A) is A or A^T
// as stored (A is M x K, or K x M when transposed); likewise B.
void gemm(bool transA, bool transB, std::size_t m, std::size_t n, std::size_t k, const float* a,
          std::size_t lda, const float* b, std::size_t ldb, float* c, std::size_t ldc,
          const Epilogue& epilogue, ThreadPool& pool);

// The same product on the calling thread only.
void gemmSerial(bool transA, bool transB, std::size_t m, std::size_t n, std::size_t k,
                const float* a, std::size_t lda, const float* b, std::size_t ldb, float* c,
                std::size_t ldc, const Epilogue& epilogue);

// The sum of x[i] y[i] over k values (packed_gemm.cpp).
float dot(const float* x, const float* y, std::size_t k);

// ---- our own products (packed_gemm.cpp) ----
//
// The right operand is packed per call in blocks of kPackDepth depth steps:
// within a block, panel after panel of kRightPanel columns of B, each panel
// holding its depth steps one after another, kRightPanel values per step,
// zeros past the matrix's edge. The left operand is read where it lies (a
// layer's weights in the mapped weight file), so nothing is packed at load:
// fp32 rows in place, a tile of kLeftPanel rows at a time; fp16 rows, the
// tile at A's last rows and a transposed A copied a tile and depth block at
// a time into a buffer of the task's own, fp16 widened. The register tile is
// kLeftPanel x kRightPanel.
constexpr std::size_t kLeftPanel = 12, kRightPanel = 32, kPackDepth = 256;

// One operand of gemmPacked as stored: A is M x K row-major, or K x M when
// `transposed`; B is K x N, or N x K when `transposed`; `ld` is the row
// stride. The elements are `data`, or for the left operand `half` (fp16,
// read as its widened values) when that is set.
struct GemmOperand {
  const float* data = nullptr;
  std::size_t ld = 0;
  bool transposed = false;
  const platform::dsp::HalfBits* half = nullptr;
};

// C[M, N] = A B, then the epilogue, split over the pool by tiles of C. With
// `transposedC` the result is stored as its transpose, element (i, j) at
// c[j * ldc + i] (the epilogue's biases still run along C's rows and
// columns): x W^T of a linear layer is computed as W x^T, so that the
// weight is the operand read in place.
void gemmPacked(std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b, float* c,
                std::size_t ldc, const Epilogue& epilogue, ThreadPool& pool, bool transposedC = false);

// The register-tile kernels this processor runs, the plain one first and the
// one products use last; tests may pick another (nullopt: the default back).
enum class MicroKernel { generic, avx2, avx512 };
std::vector<MicroKernel> availableMicroKernels();
void useMicroKernel(std::optional<MicroKernel> which);

}  // namespace platform::ml::kernels::detail
