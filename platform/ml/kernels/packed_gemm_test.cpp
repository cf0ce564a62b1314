// Products over packed panels against a plain double-precision product, for
// every register-tile kernel this processor runs: ragged edges of the tile
// and of the depth blocks, operands packed or as stored (either
// orientation), the epilogue, and work split over several threads.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/dsp/half.h"
#include "platform/ml/kernels/conv.h"
#include "platform/ml/kernels/gemm.h"
#include "platform/ml/kernels/linear.h"
#include "platform/ml/kernels/packed_matrix.h"

namespace platform::ml::kernels {
namespace {

using detail::GemmOperand;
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

struct Shape3 {
  std::size_t m, n, k;
};

TEST(PackedGemm, MatchesAPlainProductForEveryKernelOperandFormAndThreadCount) {
  // Edges: single values, exact tile and depth-block multiples, one past
  // them, several depth blocks, and a product large enough to be cut into
  // many tasks; single rows (a decoder step) over several panels and depth
  // blocks, on one thread and split.
  const std::vector<Shape3> shapes = {{1, 1, 1},    {12, 32, 256}, {13, 33, 257}, {25, 70, 513},
                                      {100, 3, 5},  {5, 100, 40},  {50, 200, 300}, {7, 9, 0},
                                      {1, 70, 513}, {1, 700, 600}};
  ThreadPool one(1), three(3);
  for (const MicroKernel kernel : detail::availableMicroKernels()) {
    const KernelChoice choice(kernel);
    for (const auto& [m, n, k] : shapes) {
      const auto a = randomValues(m * k, 1), b = randomValues(k * n, 2);
      const auto rowBias = randomValues(m, 3), columnBias = randomValues(n, 4);
      // The reference: A [M, K] row-major, B [K, N] row-major.
      std::vector<double> want(m * n);
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
          double s = rowBias[i] + columnBias[j];
          for (std::size_t p = 0; p < k; ++p) s += static_cast<double>(a[i * k + p]) * b[p * n + j];
          want[i * n + j] = std::max(s, 0.0);
        }
      // The same matrices stored the other way round.
      std::vector<float> aT(k * m), bT(n * k);
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t p = 0; p < k; ++p) aT[p * m + i] = a[i * k + p];
      for (std::size_t p = 0; p < k; ++p)
        for (std::size_t j = 0; j < n; ++j) bT[j * k + p] = b[p * n + j];
      const PackedMatrix aPacked = PackedMatrix::pack(PackedMatrix::Side::left, m, k, a.data(), std::max<std::size_t>(k, 1), false);
      const PackedMatrix bPacked = PackedMatrix::pack(PackedMatrix::Side::right, n, k, b.data(), std::max<std::size_t>(n, 1), true);
      const std::vector<std::pair<const char*, GemmOperand>> lefts = {
          {"A stored", {a.data(), std::max<std::size_t>(k, 1), false, nullptr}},
          {"A transposed", {aT.data(), std::max<std::size_t>(m, 1), true, nullptr}},
          {"A packed", {nullptr, 0, false, &aPacked}}};
      const std::vector<std::pair<const char*, GemmOperand>> rights = {
          {"B stored", {b.data(), std::max<std::size_t>(n, 1), false, nullptr}},
          {"B transposed", {bT.data(), std::max<std::size_t>(k, 1), true, nullptr}},
          {"B packed", {nullptr, 0, false, &bPacked}}};
      for (const auto& [aName, aOp] : lefts)
        for (const auto& [bName, bOp] : rights)
          for (ThreadPool* pool : {&one, &three}) {
            SCOPED_TRACE(kernelName(kernel) + " " + std::to_string(m) + "x" + std::to_string(n) + "x" +
                         std::to_string(k) + " " + aName + ", " + bName + ", threads " +
                         std::to_string(pool->concurrency()));
            // A wider row stride than N: the product must leave the gap alone.
            const std::size_t ldc = n + 3;
            std::vector<float> c(m * ldc, 7.0f);
            detail::gemmPacked(m, n, k, aOp, bOp, c.data(), ldc, {rowBias.data(), columnBias.data(), Activation::relu},
                               *pool);
            for (std::size_t i = 0; i < m; ++i) {
              for (std::size_t j = 0; j < n; ++j)
                ASSERT_NEAR(c[i * ldc + j], want[i * n + j], 1e-5 * (1.0 + static_cast<double>(k))) << i << "," << j;
              for (std::size_t j = n; j < ldc; ++j) ASSERT_EQ(c[i * ldc + j], 7.0f);
            }
          }
    }
  }
}

TEST(PackedGemm, KernelsAgreeAndResultsDoNotDependOnThreadCount) {
  // Blocks split rows and columns of C, never the sum over depth: any pool
  // gives the same bits.
  const std::size_t m = 61, n = 150, k = 700;
  const auto a = randomValues(m * k, 5), b = randomValues(k * n, 6);
  const PackedMatrix bPacked = PackedMatrix::pack(PackedMatrix::Side::right, n, k, b.data(), n, true);
  const GemmOperand aOp{a.data(), k, false, nullptr}, bOp{nullptr, 0, false, &bPacked};
  ThreadPool one(1), two(2), five(5);
  for (const MicroKernel kernel : detail::availableMicroKernels()) {
    const KernelChoice choice(kernel);
    std::vector<float> first(m * n);
    detail::gemmPacked(m, n, k, aOp, bOp, first.data(), n, {}, one);
    for (ThreadPool* pool : {&two, &five}) {
      std::vector<float> c(m * n);
      detail::gemmPacked(m, n, k, aOp, bOp, c.data(), n, {}, *pool);
      EXPECT_EQ(c, first) << kernelName(kernel) << ", threads " << pool->concurrency();
    }
  }
}

TEST(PackedGemm, HalfPrecisionWeightsPackAsTheirWidenedValues) {
  const std::size_t outer = 45, depth = 300;
  const auto values = randomValues(outer * depth, 7);
  std::vector<platform::dsp::HalfBits> half(values.size());
  platform::dsp::floatToHalf(values.data(), half.data(), values.size());
  std::vector<float> widened(values.size());
  platform::dsp::halfToFloat(half.data(), widened.data(), values.size());
  const auto x = randomValues(9 * depth, 8);
  const std::int64_t xShape[] = {9, static_cast<std::int64_t>(depth)};
  std::vector<float> fromHalf(9 * outer), fromFloat(9 * outer);
  linear(x.data(), xShape, PackedMatrix::pack(PackedMatrix::Side::right, outer, depth, half.data(), depth, false),
         nullptr, fromHalf.data());
  linear(x.data(), xShape, PackedMatrix::pack(PackedMatrix::Side::right, outer, depth, widened.data(), depth, false),
         nullptr, fromFloat.data());
  EXPECT_EQ(fromHalf, fromFloat);
}

TEST(PackedGemm, LinearAndPointwiseConvolutionMatchTheirUnpackedForms) {
  const std::int64_t batch = 2, inC = 37, outC = 29, frames = 41;
  const auto w = randomValues(outC * inC, 9), bias = randomValues(outC, 10);
  const auto x = randomValues(batch * inC * frames, 11);
  auto expectClose = [](const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << i;
  };
  {
    // x [batch, frames, inC] through an [outC, inC] weight.
    const std::int64_t xShape[] = {batch, frames, inC}, wShape[] = {outC, inC};
    std::vector<float> got(batch * frames * outC), want(got.size());
    linear(x.data(), xShape, w.data(), wShape, bias.data(), want.data(), Activation::silu);
    const auto packed = PackedMatrix::pack(PackedMatrix::Side::right, outC, inC, w.data(), inC, false);
    linear(x.data(), xShape, packed, bias.data(), got.data(), Activation::silu);
    expectClose(got, want);
    const std::int64_t wrong[] = {batch, frames, inC + 1};
    EXPECT_THROW(linear(x.data(), wrong, packed, nullptr, got.data()), KernelError);
    const auto leftSide = PackedMatrix::pack(PackedMatrix::Side::left, outC, inC, w.data(), inC, false);
    EXPECT_THROW(linear(x.data(), xShape, leftSide, nullptr, got.data()), KernelError);
  }
  {
    // 1x1 convolution, x channels first [batch, inC, frames] and the same
    // values stored channels last [batch, frames, inC].
    const std::int64_t xShape[] = {batch, inC, frames}, wShape[] = {outC, inC, 1};
    std::vector<float> xLast(x.size());
    for (std::int64_t n = 0; n < batch; ++n)
      for (std::int64_t c = 0; c < inC; ++c)
        for (std::int64_t t = 0; t < frames; ++t) xLast[(n * frames + t) * inC + c] = x[(n * inC + c) * frames + t];
    ConvParams params;
    params.activation = Activation::relu;
    std::vector<float> want(batch * outC * frames), workspace(convWorkspaceSize(xShape, wShape, params));
    conv(x.data(), xShape, w.data(), wShape, bias.data(), want.data(), params, {workspace.data(), workspace.size()});
    const auto packed = PackedMatrix::pack(PackedMatrix::Side::left, outC, inC, w.data(), inC, false);
    for (const bool channelsLast : {false, true}) {
      SCOPED_TRACE(channelsLast ? "channels last" : "channels first");
      std::vector<float> got(want.size());
      ASSERT_TRUE(convPointwise(channelsLast ? xLast.data() : x.data(), xShape, channelsLast, packed, wShape,
                                bias.data(), got.data(), params));
      expectClose(got, want);
    }
    // A strided convolution is not a plain product: left to the caller.
    ConvParams strided = params;
    strided.strides.push(2);
    std::vector<float> unused(want.size());
    EXPECT_FALSE(convPointwise(x.data(), xShape, false, packed, wShape, nullptr, unused.data(), strided));
  }
}

}  // namespace
}  // namespace platform::ml::kernels
