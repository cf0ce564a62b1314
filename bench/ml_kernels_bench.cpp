// Model kernels on the shapes of a speech encoder and decoder step, with one
// thread and with every core. bench/ml_kernels_peer.py runs this program and
// PyTorch on the same shapes and thread counts and prints the ratios.
//
//   ml_kernels_bench --benchmark_repetitions=10
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/ml/kernels/attention.h"
#include "platform/ml/kernels/conv.h"
#include "platform/ml/kernels/linear.h"
#include "platform/ml/kernels/recurrent.h"
#include "platform/ml/kernels/thread_pool.h"

namespace {

using namespace platform::ml::kernels;

ThreadPool& poolWith(long threads) {
  static std::map<long, std::unique_ptr<ThreadPool>> pools;
  auto& p = pools[threads];
  if (!p) p = std::make_unique<ThreadPool>(static_cast<unsigned>(threads));
  return *p;
}

std::vector<float> randomVector(std::size_t n, float scale = 1.0f) {
  static std::mt19937 rng(1);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

void setFlops(benchmark::State& state, double flops) {
  state.counters["FLOP"] = flops;
  state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}

void runConv(benchmark::State& state, std::int64_t groups, std::int64_t kernel) {
  ThreadPool& pool = poolWith(state.range(0));
  const std::int64_t channels = 512, frames = 1000;
  const std::int64_t xShape[] = {1, channels, frames};
  const std::int64_t wShape[] = {channels, channels / groups, kernel};
  ConvParams params;
  params.groups = groups;
  params.padType = PadType::same;
  auto x = randomVector(channels * frames);
  auto w = randomVector(channels * channels / groups * kernel, 0.05f);
  auto b = randomVector(channels);
  std::vector<float> y(channels * frames);
  std::vector<float> scratch(convWorkspaceSize(xShape, wShape, params, pool));
  for (auto _ : state) {
    conv(x.data(), xShape, w.data(), wShape, b.data(), y.data(), params,
         {scratch.data(), scratch.size()}, pool);
    benchmark::DoNotOptimize(y.data());
  }
  setFlops(state, 2.0 * channels * frames * (channels / groups) * kernel);
}

void Conv1dDepthwise512k31(benchmark::State& state) { runConv(state, 512, 31); }
void Conv1dPointwise512(benchmark::State& state) { runConv(state, 1, 1); }

void Matmul1024(benchmark::State& state) {
  ThreadPool& pool = poolWith(state.range(0));
  const std::int64_t n = 1024;
  const std::int64_t shape[] = {n, n};
  auto a = randomVector(n * n), b = randomVector(n * n);
  std::vector<float> c(n * n);
  for (auto _ : state) {
    matmul(a.data(), shape, b.data(), shape, nullptr, c.data(), MatmulParams{}, pool);
    benchmark::DoNotOptimize(c.data());
  }
  setFlops(state, 2.0 * n * n * n);
}

void LstmStep640(benchmark::State& state) {
  ThreadPool& pool = poolWith(state.range(0));
  const std::int64_t hidden = 640, input = 640;
  const std::int64_t xShape[] = {1, 1, input};
  auto x = randomVector(input);
  auto wih = randomVector(4 * hidden * input, 0.04f), whh = randomVector(4 * hidden * hidden, 0.04f);
  auto bias = randomVector(4 * hidden);
  auto h0 = randomVector(hidden), c0 = randomVector(hidden);
  std::vector<float> out(hidden), h(hidden), c(hidden);
  std::vector<float> scratch(lstmWorkspaceSize(xShape, hidden, pool));
  LstmWeights weights{wih.data(), whh.data(), bias.data(), nullptr};
  LstmParams params;
  for (auto _ : state) {
    lstm(x.data(), xShape, hidden, h0.data(), c0.data(), weights, {}, params, out.data(), h.data(),
         c.data(), {scratch.data(), scratch.size()}, pool);
    benchmark::DoNotOptimize(h.data());
  }
  setFlops(state, 2.0 * 4 * hidden * (input + hidden));
}

void Attention8x64x250(benchmark::State& state) {
  ThreadPool& pool = poolWith(state.range(0));
  const std::int64_t heads = 8, frames = 250, dim = 64;
  const std::int64_t shape[] = {heads, frames, dim};
  auto q = randomVector(heads * frames * dim), k = randomVector(heads * frames * dim),
       v = randomVector(heads * frames * dim);
  std::vector<float> out(heads * frames * dim);
  std::vector<float> scratch(attentionWorkspaceSize(shape, shape, shape, pool));
  for (auto _ : state) {
    scaledDotProductAttention(q.data(), shape, k.data(), shape, v.data(), shape, {}, out.data(),
                              {scratch.data(), scratch.size()}, pool);
    benchmark::DoNotOptimize(out.data());
  }
  setFlops(state, 2.0 * 2 * heads * frames * frames * dim);
}

void threadCounts(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  const long all = static_cast<long>(ThreadPool::shared().concurrency());
  if (all > 1) b->Arg(all);
  b->ArgName("threads")->UseRealTime()->Unit(benchmark::kMicrosecond);
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
}

BENCHMARK(Conv1dDepthwise512k31)->Apply(threadCounts);
BENCHMARK(Conv1dPointwise512)->Apply(threadCounts);
BENCHMARK(Matmul1024)->Apply(threadCounts);
BENCHMARK(LstmStep640)->Apply(threadCounts);
BENCHMARK(Attention8x64x250)->Apply(threadCounts);

}  // namespace

BENCHMARK_MAIN();
