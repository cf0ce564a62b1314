// Our own matrix products against a plain double-precision product, for
// every register-tile kernel this processor runs: ragged edges of the tile
// and of the depth blocks, the left operand as stored (either orientation,
// fp32 or fp16), the right one either way, the result stored either way,
// the epilogue, and work split over several threads.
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
      auto a = randomValues(m * k, 1);
      const auto b = randomValues(k * n, 2);
      {
        std::vector<platform::dsp::HalfBits> rounded(a.size());
        platform::dsp::floatToHalf(a.data(), rounded.data(), a.size());
        platform::dsp::halfToFloat(rounded.data(), a.data(), a.size());
      }
      const auto rowBias = randomValues(m, 3), columnBias = randomValues(n, 4);
      // The reference: A [M, K] row-major, B [K, N] row-major.
      std::vector<double> want(m * n);
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) {
          double s = rowBias[i] + columnBias[j];
          for (std::size_t p = 0; p < k; ++p) s += static_cast<double>(a[i * k + p]) * b[p * n + j];
          want[i * n + j] = std::max(s, 0.0);
        }
      // The same matrices stored the other way round, and A in fp16 (its
      // values are fp16 ones, so every form holds the same matrix).
      std::vector<float> aT(k * m), bT(n * k);
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t p = 0; p < k; ++p) aT[p * m + i] = a[i * k + p];
      for (std::size_t p = 0; p < k; ++p)
        for (std::size_t j = 0; j < n; ++j) bT[j * k + p] = b[p * n + j];
      std::vector<platform::dsp::HalfBits> aHalf(a.size()), aHalfT(a.size());
      platform::dsp::floatToHalf(a.data(), aHalf.data(), a.size());
      platform::dsp::floatToHalf(aT.data(), aHalfT.data(), aT.size());
      const std::vector<std::pair<const char*, GemmOperand>> lefts = {
          {"A stored", {a.data(), std::max<std::size_t>(k, 1), false, nullptr}},
          {"A transposed", {aT.data(), std::max<std::size_t>(m, 1), true, nullptr}},
          {"A fp16", {nullptr, std::max<std::size_t>(k, 1), false, aHalf.data()}},
          {"A fp16 transposed", {nullptr, std::max<std::size_t>(m, 1), true, aHalfT.data()}}};
      const std::vector<std::pair<const char*, GemmOperand>> rights = {
          {"B stored", {b.data(), std::max<std::size_t>(n, 1), false, nullptr}},
          {"B transposed", {bT.data(), std::max<std::size_t>(k, 1), true, nullptr}}};
      for (const auto& [aName, aOp] : lefts)
        for (const auto& [bName, bOp] : rights)
          for (ThreadPool* pool : {&one, &three})
            for (const bool transposedC : {false, true}) {
              SCOPED_TRACE(kernelName(kernel) + " " + std::to_string(m) + "x" + std::to_string(n) + "x" +
                           std::to_string(k) + " " + aName + ", " + bName + ", threads " +
                           std::to_string(pool->concurrency()) + (transposedC ? ", C transposed" : ""));
              // A wider row stride than a stored row: the product must leave
              // the gap alone.
              const std::size_t stored = transposedC ? m : n, rowsStored = transposedC ? n : m;
              const std::size_t ldc = stored + 3;
              std::vector<float> c(rowsStored * ldc, 7.0f);
              detail::gemmPacked(m, n, k, aOp, bOp, c.data(), ldc,
                                 {rowBias.data(), columnBias.data(), Activation::relu}, *pool, transposedC);
              for (std::size_t r = 0; r < rowsStored; ++r) {
                for (std::size_t e = 0; e < stored; ++e) {
                  const std::size_t i = transposedC ? e : r, j = transposedC ? r : e;
                  ASSERT_NEAR(c[r * ldc + e], want[i * n + j], 1e-5 * (1.0 + static_cast<double>(k))) << i << "," << j;
                }
                for (std::size_t e = stored; e < ldc; ++e) ASSERT_EQ(c[r * ldc + e], 7.0f);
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
  const GemmOperand aOp{a.data(), k, false, nullptr}, bOp{b.data(), n, false, nullptr};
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

TEST(PackedGemm, Fp16WeightsOfLinearAndPointwiseConvolutionGiveTheirWidenedValuesResults) {
  const std::int64_t batch = 2, inC = 300, outC = 45, frames = 41;
  const auto values = randomValues(outC * inC, 9), bias = randomValues(outC, 10);
  std::vector<platform::dsp::HalfBits> half(values.size());
  platform::dsp::floatToHalf(values.data(), half.data(), values.size());
  std::vector<float> widened(values.size());
  platform::dsp::halfToFloat(half.data(), widened.data(), values.size());
  const auto x = randomValues(batch * inC * frames, 11);
  {
    // x [batch, frames, inC] through an [outC, inC] weight.
    const std::int64_t xShape[] = {batch, frames, inC}, wShape[] = {outC, inC};
    std::vector<float> fromHalf(batch * frames * outC), fromFloat(fromHalf.size());
    linear(x.data(), xShape, half.data(), wShape, bias.data(), fromHalf.data(), Activation::silu);
    linear(x.data(), xShape, widened.data(), wShape, bias.data(), fromFloat.data(), Activation::silu);
    EXPECT_EQ(fromHalf, fromFloat);
    const std::int64_t wrong[] = {batch, frames, inC + 1};
    EXPECT_THROW(linear(x.data(), wrong, half.data(), wShape, nullptr, fromHalf.data()), KernelError);
  }
  {
    // 1x1 convolution, x channels first [batch, inC, frames] and the same
    // values stored channels last [batch, frames, inC], against the general
    // convolution with the widened weight.
    const std::int64_t xShape[] = {batch, inC, frames}, wShape[] = {outC, inC, 1};
    std::vector<float> xLast(x.size());
    for (std::int64_t n = 0; n < batch; ++n)
      for (std::int64_t c = 0; c < inC; ++c)
        for (std::int64_t t = 0; t < frames; ++t) xLast[(n * frames + t) * inC + c] = x[(n * inC + c) * frames + t];
    ConvParams params;
    params.activation = Activation::relu;
    std::vector<float> want(batch * outC * frames), workspace(convWorkspaceSize(xShape, wShape, params));
    conv(x.data(), xShape, widened.data(), wShape, bias.data(), want.data(), params,
         {workspace.data(), workspace.size()});
    for (const bool channelsLast : {false, true}) {
      SCOPED_TRACE(channelsLast ? "channels last" : "channels first");
      std::vector<float> got(want.size());
      ASSERT_TRUE(convPointwise(channelsLast ? xLast.data() : x.data(), xShape, channelsLast, half.data(), wShape,
                                bias.data(), got.data(), params));
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << i;
    }
    // A strided convolution is not a plain product: left to the caller.
    ConvParams strided = params;
    strided.strides.push(2);
    std::vector<float> unused(want.size());
    EXPECT_FALSE(convPointwise(x.data(), xShape, false, half.data(), wShape, nullptr, unused.data(), strided));
  }
}

}  // namespace
}  // namespace platform::ml::kernels
