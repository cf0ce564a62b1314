// Long-audio transcription through the window processor with synthetic
// Parakeet models whose every prediction costs a fixed time (the CPU-bound
// model work of a real set is not what is measured here, but how well the
// worker pool overlaps it). A 10-minute recording is transcribed with 1, 2
// and 4 workers; the figure is the wall time of each pool size relative to
// one worker, measured in the same run. A second set spends a fixed CPU time
// per window instead, which only as many cores as the machine has can overlap.
//
// Before the timed runs, recordings of 2, 10, 30 and 60 minutes are transcribed
// at zero model cost from a source that computes its samples on the fly
// (nothing of the audio is held), and the peak resident memory after each is
// printed: it should not grow with the length of the audio beyond the small
// token lists.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/asr/parakeet/chunk_processor.h"
#include "platform/sys/system_stats.h"
#include "test_support/parakeet/synthetic_parakeet.h"

#include "bench_figures.h"

namespace {

using namespace kestrelvox;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::ScriptedDecision;
using test_support::parakeet::SyntheticParakeetModels;

constexpr int kFrame = 1280;
constexpr int kWordCodes = 700;
constexpr int kSpacing = 9;
constexpr std::chrono::microseconds kCostPerPrediction{200};

// The synthetic front end's coding (see synthetic_parakeet.h): a word frame
// holds 0.25 + code / 1024 in every sample, other frames are silent. One
// word every kSpacing frames, cycling through the word codes.
class ProceduralWords final : public AudioSampleSource {
 public:
  explicit ProceduralWords(std::int64_t frames) : frames_(frames) {}
  std::int64_t sampleCount() const override { return frames_ * kFrame; }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    offset = std::max<std::int64_t>(offset, 0);
    const std::int64_t end = std::min(offset + count, sampleCount());
    for (std::int64_t i = offset; i < end; ++i) destination[i - offset] = sampleAt(i);
  }
  static int codeOfFrame(std::int64_t frame) {
    if (frame < 4 || (frame - 4) % kSpacing != 0) return 0;
    return static_cast<int>((frame - 4) / kSpacing % kWordCodes) + 1;
  }
  std::int64_t words() const {
    std::int64_t n = 0;
    for (std::int64_t f = 0; f < frames_; ++f) n += codeOfFrame(f) != 0;
    return n;
  }

 private:
  float sampleAt(std::int64_t i) const {
    const int code = codeOfFrame(i / kFrame);
    return code == 0 ? 0.0f : 0.25f + static_cast<float>(code) / 1024.0f;
  }
  std::int64_t frames_;
};

SyntheticParakeetModels& models() {
  static SyntheticParakeetModels* instance = [] {
    ParakeetScript script(8192);
    const ScriptedDecision blank{.token = 8192, .probability = 1.0f};
    TokenVocabulary vocabulary;
    for (int code = 1; code <= kWordCodes; ++code) {
      script.on(code, ScriptedDecision{.token = code});
      script.on(code, code, blank);
      vocabulary[code] = "\xE2\x96\x81w" + std::to_string(code);
    }
    auto* m = new SyntheticParakeetModels(AsrModelVersion::v3, script, vocabulary);
    m->setRecordCalls(false);
    return m;
  }();
  return *instance;
}

ASRResult transcribe(std::int64_t seconds, int workers) {
  AsrManager manager(ASRConfig({.parallelChunkConcurrency = workers}), models().asrModels());
  auto source = std::make_shared<ProceduralWords>(seconds * 16000 / kFrame);
  const ChunkProcessor processor{.sampleSource = source, .totalSamples = source->sampleCount()};
  ASRResult result = processor.process(manager, std::chrono::steady_clock::now());
  const auto tokens = result.tokenTimings ? static_cast<std::int64_t>(result.tokenTimings->size()) : 0;
  if (tokens != source->words()) {
    std::fprintf(stderr, "transcript of %lld s has %lld tokens, expected %lld\n", static_cast<long long>(seconds),
                 static_cast<long long>(tokens), static_cast<long long>(source->words()));
  }
  return result;
}

void BM_TenMinutes(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  models().setCost(kCostPerPrediction);
  for (auto _ : state) benchmark::DoNotOptimize(transcribe(600, workers));
  models().setCost(std::chrono::microseconds(0));
}
BENCHMARK(BM_TenMinutes)
    ->Name("transcribe_10min/workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The same with the cost spent on the CPU instead of waiting: every window's
// front end busies its thread for 20 ms, so the pool can only gain what the
// machine's cores allow.
void BM_TenMinutesCpuBound(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  models().setPreprocessorHook([](int) {
    // Thread CPU time, so a thread waiting for a core does not count.
    const double end = threadCpuSeconds() + 0.020;
    volatile std::uint64_t spin = 0;
    while (threadCpuSeconds() < end) spin = spin + 1;
  });
  for (auto _ : state) benchmark::DoNotOptimize(transcribe(600, workers));
  models().setPreprocessorHook({});
}
BENCHMARK(BM_TenMinutesCpuBound)
    ->Name("transcribe_10min_cpu/workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

class Reporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) milliseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> milliseconds;
};

using bench::megabytes;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);

  models();
  transcribe(120, 4);  // four windows in flight: warms the array cache and the allocator
  const double base = megabytes(platform::sys::peakResidentMemoryBytes());
  std::printf("peak resident memory, 4 workers, zero model cost (baseline %.1f MB after a 2-minute warm-up):\n", base);
  for (std::int64_t minutes : {2, 10, 30, 60}) {
    transcribe(minutes * 60, 4);
    const double peak = megabytes(platform::sys::peakResidentMemoryBytes());
    std::printf("  %2lld min: peak %.1f MB (+%.1f MB)\n", static_cast<long long>(minutes), peak, peak - base);
  }

  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* name : {"transcribe_10min", "transcribe_10min_cpu"}) {
    auto timeOf = [&](const char* workers) {
      return reporter.milliseconds[std::string(name) + "/workers/" + workers + "/iterations:1/real_time"];
    };
    const double one = timeOf("1");
    for (const char* workers : {"2", "4"}) {
      const double t = timeOf(workers);
      if (one > 0 && t > 0) std::printf("%s: wall time with %s workers / 1 worker: %.3f\n", name, workers, t / one);
    }
  }
  benchmark::Shutdown();
  return 0;
}
