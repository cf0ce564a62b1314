// Model kernels on the shapes of a speech encoder and decoder step, with one
// thread and with every core. bench/ml_kernels_peer.py runs this program and
// PyTorch on the same shapes and thread counts and prints the ratios.
// RelativeAttention8x128x188 is the real-size Parakeet encoder's attention
// with relative positions on 15 s of audio, written by the encoder bench's
// own writer and run as the runtime runs it in the encoder: it takes the
// process's cores (taskset), so it has one row, at that count.
//
// The model is built and loaded per run of the case, outside the timed loop.
//
//   ml_kernels_bench --benchmark_repetitions=10
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "parakeet_real_size.h"
#include "platform/ml/feature_provider.h"
#include "platform/ml/kernels/attention.h"
#include "platform/ml/kernels/conv.h"
#include "platform/ml/kernels/linear.h"
#include "platform/ml/kernels/recurrent.h"
#include "platform/ml/kernels/thread_pool.h"
#include "platform/ml/model.h"
#include "platform/ml/multi_array.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/bundle_writer.h"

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

// The Parakeet encoder's first subsampling step on 15 s of audio: a 3x3
// stride-2 convolution of the one-channel log-mel image to 256 channels,
// with its ReLU.
void Conv2dSubsampling256(benchmark::State& state) {
  ThreadPool& pool = poolWith(state.range(0));
  const std::int64_t xShape[] = {1, 1, 1500, 128};
  const std::int64_t wShape[] = {256, 1, 3, 3};
  ConvParams params;
  params.strides = SmallShape(std::vector<std::int64_t>{2, 2});
  params.padType = PadType::custom;
  params.pad = SmallShape(std::vector<std::int64_t>{1, 1, 1, 1});
  params.activation = Activation::relu;
  auto x = randomVector(1500 * 128);
  auto w = randomVector(256 * 9, 0.3f);
  auto b = randomVector(256);
  std::vector<float> y(256 * 750 * 64);
  std::vector<float> scratch(convWorkspaceSize(xShape, wShape, params, pool));
  for (auto _ : state) {
    conv(x.data(), xShape, w.data(), wShape, b.data(), y.data(), params, {scratch.data(), scratch.size()}, pool);
    benchmark::DoNotOptimize(y.data());
  }
  setFlops(state, 2.0 * 256 * 750 * 64 * 9);
}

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

void RelativeAttention8x128x188(benchmark::State& state) {
  namespace bp = bench::parakeet;
  namespace tml = test_support::ml;
  using platform::ml::MultiArray;
  const std::int64_t frames = bp::encoderFrames(15 * bp::kFramesPerSecond), width = 2 * frames - 1;
  const test_support::TemporaryDirectory folder;
  tml::BundleWriter writer;
  auto& f = writer.function("main", "ios17");
  const tml::TensorSpec sequence{tml::ElementType::fp32, {1, frames, bp::kModel}};
  f.input("q", sequence).input("k", sequence).input("v", sequence).input("p", {tml::ElementType::fp32, {1, width, bp::kModel}});
  for (const char* bias : {"u", "bias_v"}) {
    const auto values = randomVector(bp::kModel, 0.02f);
    f.constant(bias, {tml::ElementType::fp32, {bp::kHeads, bp::kHeadSize}}, std::vector<double>(values.begin(), values.end()),
               tml::Storage::blob);
  }
  f.output(bp::writeRelativeAttention(f, tml::ElementType::fp32, "att", {"q", "k", "v", "p", "u", "bias_v"}, frames));
  const auto model = platform::ml::Model::load(writer.write(folder.path(), "Attention.mlmodelc"));
  auto input = [](std::int64_t rows) {
    MultiArray a = MultiArray::make({1, rows, bp::kModel}, platform::ml::DataType::float32);
    const auto values = randomVector(static_cast<std::size_t>(a.count()));
    std::copy(values.begin(), values.end(), a.dataAs<float>());
    return a;
  };
  const platform::ml::DictionaryFeatureProvider inputs{
      {"q", input(frames)}, {"k", input(frames)}, {"v", input(frames)}, {"p", input(width)}};
  for (auto _ : state) benchmark::DoNotOptimize(model.prediction(inputs));
  // Scores and positional scores, then the context.
  setFlops(state, 2.0 * bp::kHeads * frames * bp::kHeadSize * (frames + width + frames));
}

void reported(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")->UseRealTime()->Unit(benchmark::kMicrosecond);
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
}

void threadCounts(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  const long all = static_cast<long>(ThreadPool::shared().concurrency());
  if (all > 1) b->Arg(all);
  reported(b);
}

// The runtime's pool takes every core the process may use.
void processCores(benchmark::internal::Benchmark* b) {
  b->Arg(static_cast<long>(ThreadPool::shared().concurrency()));
  reported(b);
}

BENCHMARK(Conv1dDepthwise512k31)->Apply(threadCounts);
BENCHMARK(Conv1dPointwise512)->Apply(threadCounts);
BENCHMARK(Conv2dSubsampling256)->Apply(threadCounts);
BENCHMARK(Matmul1024)->Apply(threadCounts);
BENCHMARK(LstmStep640)->Apply(threadCounts);
BENCHMARK(Attention8x64x250)->Apply(threadCounts);
BENCHMARK(RelativeAttention8x128x188)->Apply(processCores);

}  // namespace

BENCHMARK_MAIN();
