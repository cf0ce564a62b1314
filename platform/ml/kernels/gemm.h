#pragma once

// Internal to the kernels: a row-major sgemm split over the pool, each task
// a single-threaded BLAS call followed by the fused epilogue on its block
// while it is still in cache.
#include <cstddef>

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

}  // namespace platform::ml::kernels::detail
