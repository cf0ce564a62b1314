#pragma once

// Internal to the kernels: a row-major sgemm split over the pool. Large
// products whose larger operand can be read in place run on our own register
// tiles (gemmTiled); the rest run as single-threaded BLAS calls per task,
// each followed by the fused epilogue on its block while it is still in
// cache.
#include <cstddef>
#include <optional>
#include <vector>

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

// ---- our own products (packed_gemm.cpp) ----
//
// The left operand is read where it lies (a layer's weights: streamed once
// per product, never copied whole), each task rearranging its own rows one
// depth block at a time; the right one is packed once per call into panels of kRightPanel columns, each holding its
// depth steps one after another, in blocks of kPackDepth steps. The register
// tile of the product is kLeftPanel x kRightPanel.
constexpr std::size_t kLeftPanel = 12, kRightPanel = 32, kPackDepth = 256;

// The right operand: K x N row-major with row stride `ld`, or N x K when
// `transposed`.
struct RightOperand {
  const float* data = nullptr;
  std::size_t ld = 0;
  bool transposed = false;
};

// C = A B then the epilogue, A M x K row-major with row stride `lda`, split
// over the pool by tiles of C. With `transposeC` the product's M x N result
// is stored transposed (c holds N x M) and the epilogue's biases and rows
// are those of the stored matrix.
void gemmTiled(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const RightOperand& b,
               float* c, std::size_t ldc, bool transposeC, const Epilogue& epilogue, ThreadPool& pool);

// The register-tile kernels this processor runs, the plain one first and the
// one products use last; tests may pick another (nullopt: the default back).
enum class MicroKernel { generic, avx2, avx512 };
std::vector<MicroKernel> availableMicroKernels();
void useMicroKernel(std::optional<MicroKernel> which);

}  // namespace platform::ml::kernels::detail
