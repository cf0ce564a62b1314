#pragma once

// Internal to the kernels: a row-major sgemm split over the pool, each task
// a single-threaded BLAS call followed by the fused epilogue on its block
// while it is still in cache.
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/ml/kernels/kernel_types.h"
#include "platform/ml/kernels/packed_matrix.h"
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

// ---- products over packed panels (packed_gemm.cpp) ----
//
// An operand of `outer` x `depth` is packed in blocks of kPackDepth depth
// steps; within a block, panel after panel of `width` outer entries (rows of
// C for the left operand, columns for the right one), each panel holding
// its depth steps one after another, `width` values per step, zeros past
// the matrix's edge. The register tile of the product is kLeftPanel x
// kRightPanel.
constexpr std::size_t kLeftPanel = 12, kRightPanel = 32, kPackDepth = 256;

std::size_t packedFloats(std::size_t width, std::size_t outer, std::size_t depth);
// Packs a matrix stored row-major with row stride `ld`, as outer x depth or
// (`depthMajor`) as depth x outer, into `out` (packedFloats of them).
void packPanels(std::size_t width, std::size_t outer, std::size_t depth, const float* data, std::size_t ld,
                bool depthMajor, float* out, ThreadPool& pool);

// One operand of gemmPacked: packed, or as stored (A: M x K row-major, or
// K x M when `transposed`; B: K x N, or N x K when `transposed`), then
// packed by the call.
struct GemmOperand {
  const float* data = nullptr;
  std::size_t ld = 0;
  bool transposed = false;
  const PackedMatrix* packed = nullptr;
};

// C[M, N] = A B, then the epilogue, split over the pool by tiles of C.
void gemmPacked(std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b, float* c,
                std::size_t ldc, const Epilogue& epilogue, ThreadPool& pool);

// The register-tile kernels this processor runs, the plain one first and the
// one products use last; tests may pick another (nullopt: the default back).
enum class MicroKernel { generic, avx2, avx512 };
std::vector<MicroKernel> availableMicroKernels();
void useMicroKernel(std::optional<MicroKernel> which);

}  // namespace platform::ml::kernels::detail
