// NeuTTS on the synthetic kit at the published cache sizes (28 layers of
// 1,048,576 values per cache) with 200,000 logits, the kit's models costing
// nothing beyond their own arithmetic (the time inside their predict
// functions is taken out):
//
// 1. seedState: the prefill's float32 caches converted into the decode
//    state's half-precision tensors, per call;
// 2. a synthesis of about 10 s with float16 logits: the time outside the
//    models per generated token and per second of audio (50 codes per
//    second);
// 3. sampleTopK (k 50) against std::partial_sort_copy of the top 50 over the
//    same random logits, the peer in the same run.
//
// Each figure is reported as min and median over the repeats. Not a Google
// Benchmark.
//   neu_tts_bench [repeats]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "kestrelvox/tts/neu_tts/neu_tts_models.h"
#include "kestrelvox/tts/neu_tts/neu_tts_synthesizer.h"
#include "platform/ml/multi_array.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/neu_tts/synthetic_neu_tts.h"

#include "bench_args.h"
#include "bench_figures.h"

namespace {

using bench::summarize;
using Summary = bench::Figures;

using Clock = std::chrono::steady_clock;
namespace ml = platform::ml;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

ml::MultiArray cache(std::int64_t block, float scale) {
  ml::MultiArray array = ml::MultiArray::make({28, block}, ml::DataType::float32);
  float* data = array.dataAs<float>();
  for (std::int64_t i = 0; i < 28 * block; ++i) data[i] = scale * static_cast<float>(i % 4093) / 4093.0f;
  return array;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = std::max(bench::numberArgument(argc, argv, 1, 10), 1);
  constexpr std::int64_t block = 1048576;
  constexpr std::int64_t logitCount = 200000;

  test_support::TemporaryDirectory folder;
  test_support::neu_tts::SyntheticNeuTts kit(block, logitCount);
  kit.install(folder / "neutts-2e");
  // The kit's call recording is test machinery, not model time.
  for (auto* model : {&kit.prefill(), &kit.decode(), &kit.codec()}) {
    model->setRecordCalls(false);
    model->setRecordValues(false);
  }
  kit.setHalfLogits(true);
  const kestrelvox::NeuTtsModels models = kestrelvox::NeuTtsModels::load(folder.path());

  // 1. The cache hand-over.
  {
    const ml::MultiArray keys = cache(block, 1);
    const ml::MultiArray values = cache(block, -1);
    ml::State state = models.decode.makeState();
    std::vector<double> times;
    for (int r = 0; r < repeats + 1; ++r) {
      const auto start = Clock::now();
      kestrelvox::NeuTtsSynthesizer::seedState(state, keys, values);
      if (r > 0) times.push_back(seconds(Clock::now() - start));
    }
    const Summary s = summarize(times);
    std::printf("seedState (2 x 28 x %lld values to half): %.1f ms (min) / %.1f ms (median)\n",
                static_cast<long long>(block), s.min * 1e3, s.median * 1e3);
  }

  // 2. A synthesis of 500 codes (10 s), float16 logits.
  {
    std::vector<std::int32_t> script;
    for (int i = 0; i < 500; ++i) script.push_back(test_support::neu_tts::SyntheticNeuTts::speech0 + 1 + i % 900);
    kit.setScript(script);
    const kestrelvox::NeuTtsSynthesizer synthesizer(models);
    std::vector<double> perToken, perAudioSecond;
    kestrelvox::NeuTtsSynthesizer::Result result;
    for (int r = 0; r < std::min(repeats, 5) + 1; ++r) {
      kit.resetPredictTime();
      const auto start = Clock::now();
      result = synthesizer.synthesize("The harbour lay quiet in the morning light.", "anna", "neutral", 1.0f, 50, 7);
      const double outside = seconds(Clock::now() - start) - seconds(kit.predictTime());
      const double audio = static_cast<double>(result.codeCount) / 50.0;
      if (r > 0) {
        perToken.push_back(outside / result.generatedTokenCount);
        perAudioSecond.push_back(outside / audio);
      }
    }
    const Summary token = summarize(perToken);
    const Summary audio = summarize(perAudioSecond);
    std::printf("synthesis, %d tokens, %d codes (%.1f s of audio), models at zero cost:\n", result.generatedTokenCount,
                result.codeCount, result.codeCount / 50.0);
    std::printf("  outside the models per token %.3f ms (min) / %.3f ms (median); per second of audio %.2f ms (min) / "
                "%.2f ms (median)\n",
                token.min * 1e3, token.median * 1e3, audio.min * 1e3, audio.median * 1e3);
  }

  // 3. Top-k sampling against a partial sort of the top k.
  {
    std::mt19937 generator(42);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<float> logits(logitCount);
    for (float& l : logits) l = normal(generator);
    std::vector<float> top(50);
    std::vector<double> ours, peer;
    std::int64_t sink = 0;
    kestrelvox::NeuTtsSynthesizer::SplitMix64 rng{1};
    const int rounds = 200;
    for (int r = 0; r < repeats; ++r) {
      auto start = Clock::now();
      for (int i = 0; i < rounds; ++i) sink += kestrelvox::NeuTtsSynthesizer::sampleTopK(logits, 50, 1.0f, 3, rng);
      ours.push_back(seconds(Clock::now() - start) / rounds);
      start = Clock::now();
      for (int i = 0; i < rounds; ++i) {
        std::partial_sort_copy(logits.begin(), logits.end(), top.begin(), top.end(), std::greater<float>());
        sink += static_cast<std::int64_t>(top[0]);
      }
      peer.push_back(seconds(Clock::now() - start) / rounds);
    }
    const Summary a = summarize(ours);
    const Summary b = summarize(peer);
    std::printf("top 50 of %lld logits: sampleTopK %.1f us (min) / %.1f us (median); partial_sort_copy %.1f us (min) / "
                "%.1f us (median); ratio of medians %.2f (checksum %lld)\n",
                static_cast<long long>(logitCount), a.min * 1e6, a.median * 1e6, b.min * 1e6, b.median * 1e6,
                a.median / b.median, static_cast<long long>(sink));
  }
  return 0;
}
