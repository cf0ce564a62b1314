// Matrix products on our own register tiles against a plain double-precision
// product, for every tile kernel this processor runs: ragged edges of the
// tile and of the depth blocks, each operand in either orientation (which
// decides whether A or B is read in place), the result stored either way,
// the epilogue, and work split over several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/ml/kernels/gemm.h"

namespace platform::ml::kernels {
namespace {

using detail::MicroKernel;

std::vector<float> randomValues(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (auto& e : v) e = dist(rng);
  return v;
}

// Resets the tile kernel when a test ends, however it ends.
struct KernelChoice {
  explicit KernelChoice(MicroKernel which) { detail::useMicroKernel(which); }
  ~KernelChoice() { detail::useMicroKernel(std::nullopt); }
  KernelChoice(const KernelChoice&) = delete;
  KernelChoice& operator=(const KernelChoice&) = delete;
};

std::string kernelName(MicroKernel k) {
  return k == MicroKernel::generic ? "generic" : k == MicroKernel::avx2 ? "avx2" : "avx512";
}

struct Product {
  std::size_t m, n, k;
  std::vector<float> a, b, aT, bT, rowBias, columnBias;
  std::vector<double> want;  // relu(A B + row bias + column bias), M x N

  Product(std::size_t m_, std::size_t n_, std::size_t k_) : m(m_), n(n_), k(k_) {
    a = randomValues(m * k, 1);
    b = randomValues(k * n, 2);
    rowBias = randomValues(m, 3);
    columnBias = randomValues(n, 4);
    aT.resize(k * m);
    bT.resize(n * k);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t p = 0; p < k; ++p) aT[p * m + i] = a[i * k + p];
    for (std::size_t p = 0; p < k; ++p)
      for (std::size_t j = 0; j < n; ++j) bT[j * k + p] = b[p * n + j];
    want.resize(m * n);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        double s = rowBias[i] + columnBias[j];
        for (std::size_t p = 0; p < k; ++p) s += static_cast<double>(a[i * k + p]) * b[p * n + j];
        want[i * n + j] = std::max(s, 0.0);
      }
  }
};

TEST(TiledGemm, MatchesAPlainProductForEveryKernelOrientationAndThreadCount) {
  // Through gemm, which picks the operand read in place; large enough to
  // run on the tiles, with ragged row panels, column panels and depth blocks.
  const std::vector<std::array<std::size_t, 3>> shapes = {{61, 150, 700}, {100, 50, 257}, {13, 70, 1200},
                                                          {150, 13, 1200}, {48, 48, 512}};
  ThreadPool one(1), three(3);
  for (const MicroKernel kernel : detail::availableMicroKernels()) {
    const KernelChoice choice(kernel);
    for (const auto& [m, n, k] : shapes) {
      const Product p(m, n, k);
      for (const bool transA : {false, true})
        for (const bool transB : {false, true})
          for (ThreadPool* pool : {&one, &three}) {
            SCOPED_TRACE(kernelName(kernel) + " " + std::to_string(m) + "x" + std::to_string(n) + "x" +
                         std::to_string(k) + (transA ? " A^T" : " A") + (transB ? " B^T" : " B") + ", threads " +
                         std::to_string(pool->concurrency()));
            // A wider row stride than N: the product must leave the gap alone.
            const std::size_t ldc = n + 3;
            std::vector<float> c(m * ldc, 7.0f);
            detail::gemm(transA, transB, m, n, k, transA ? p.aT.data() : p.a.data(), transA ? m : k,
                         transB ? p.bT.data() : p.b.data(), transB ? k : n, c.data(), ldc,
                         {p.rowBias.data(), p.columnBias.data(), Activation::relu}, *pool);
            for (std::size_t i = 0; i < m; ++i) {
              for (std::size_t j = 0; j < n; ++j)
                ASSERT_NEAR(c[i * ldc + j], p.want[i * n + j], 1e-5 * static_cast<double>(k)) << i << "," << j;
              for (std::size_t j = n; j < ldc; ++j) ASSERT_EQ(c[i * ldc + j], 7.0f);
            }
          }
    }
  }
}

TEST(TiledGemm, SmallAndEmptyProductsStoredEitherWay) {
  // Called directly: shapes gemm would leave to BLAS, single values, exact
  // tile and depth-block multiples and one past them, no depth at all.
  const std::vector<std::array<std::size_t, 3>> shapes = {{1, 1, 1}, {12, 32, 256}, {13, 33, 257}, {7, 9, 0}};
  ThreadPool pool(2);
  for (const MicroKernel kernel : detail::availableMicroKernels()) {
    const KernelChoice choice(kernel);
    for (const auto& [m, n, k] : shapes) {
      const Product p(m, n, k);
      for (const bool bTransposed : {false, true})
        for (const bool transposeC : {false, true}) {
          SCOPED_TRACE(kernelName(kernel) + " " + std::to_string(m) + "x" + std::to_string(n) + "x" +
                       std::to_string(k) + (bTransposed ? " B^T" : " B") + (transposeC ? " C^T" : " C"));
          const std::size_t rows = transposeC ? n : m, cols = transposeC ? m : n, ldc = cols + 1;
          std::vector<float> c(rows * ldc, 7.0f);
          const detail::RightOperand b{bTransposed ? p.bT.data() : p.b.data(),
                                       std::max<std::size_t>(bTransposed ? k : n, 1), bTransposed};
          // The biases belong to the matrix as stored.
          const detail::Epilogue e{transposeC ? p.columnBias.data() : p.rowBias.data(),
                                   transposeC ? p.rowBias.data() : p.columnBias.data(), Activation::relu};
          detail::gemmTiled(m, n, k, p.a.data(), std::max<std::size_t>(k, 1), b, c.data(), ldc, transposeC, e, pool);
          for (std::size_t i = 0; i < m; ++i)
            for (std::size_t j = 0; j < n; ++j) {
              const float got = transposeC ? c[j * ldc + i] : c[i * ldc + j];
              ASSERT_NEAR(got, p.want[i * n + j], 1e-5 * (1.0 + static_cast<double>(k))) << i << "," << j;
            }
          for (std::size_t r = 0; r < rows; ++r) ASSERT_EQ(c[r * ldc + cols], 7.0f) << r;
        }
    }
  }
}

TEST(TiledGemm, ResultsDoNotDependOnThreadCount) {
  // Tasks split rows and columns of C, never the sum over depth: any pool
  // gives the same bits.
  const Product p(61, 150, 700);
  ThreadPool one(1), two(2), five(5);
  for (const bool transB : {false, true}) {
    std::vector<float> first(p.m * p.n);
    auto run = [&](ThreadPool& pool, std::vector<float>& c) {
      detail::gemm(false, transB, p.m, p.n, p.k, p.a.data(), p.k, transB ? p.bT.data() : p.b.data(),
                   transB ? p.k : p.n, c.data(), p.n, {}, pool);
    };
    run(one, first);
    for (ThreadPool* pool : {&two, &five}) {
      std::vector<float> c(p.m * p.n);
      run(*pool, c);
      EXPECT_EQ(c, first) << "threads " << pool->concurrency() << (transB ? ", B^T" : "");
    }
  }
}

}  // namespace
}  // namespace platform::ml::kernels
