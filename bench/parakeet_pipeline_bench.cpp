// The Parakeet path's own cost, with synthetic v3 models that cost nothing
// beyond their small work, which is timed inside the models and subtracted.
// Every run goes through transcribeDiskBacked, as the dictation application
// transcribes: a 16 kHz 16-bit mono WAV is converted into the temporary
// sample file and decoded window by window from there.
//
//   pipeline/seconds:S            one worker; S = 60, 600, 3600
//     overhead_us_per_s           wall time outside the models per second of
//                                 audio (goal at 1 h: at most 100)
//     peak_rss_mb                 peak resident memory of the process
//                                 during the run (goal: flat from 10 min to
//                                 1 h; run each length in a process of its
//                                 own, --benchmark_filter=pipeline/seconds/3600/)
//     rss_growth_mb               how far that peak rose above the resident
//                                 memory before the run
//   dictation/seconds:S/workers:W S = 5, 15; W = 1, 4
//     wall time                   the whole call (goal: 4 workers never
//                                 slower than 1)
//     first_token_ms              from the call to the first word the joint
//                                 model decides
//
// Each case is repeated; the min and median rows are the figures to quote,
// for example
//   build-bench/bench/parakeet_pipeline_bench --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "platform/sys/system_stats.h"
#include "speech_wav.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/parakeet/synthetic_parakeet.h"

namespace {

namespace fs = std::filesystem;
namespace tp = test_support::parakeet;
using kestrelvox::ASRConfig;
using kestrelvox::AsrManager;
using Clock = std::chrono::steady_clock;

constexpr int kBlank = 8192;
constexpr int kWords = 40;

tp::ParakeetScript script() {
  tp::ParakeetScript s(kBlank);
  for (int id = 1; id <= kWords; ++id) {
    s.on(id * 10, {.token = id});
    s.on(id * 10, id, {.token = kBlank, .probability = 1.0f});
  }
  return s;
}

kestrelvox::TokenVocabulary vocabulary() {
  kestrelvox::TokenVocabulary v;
  // A vocabulary of the real size: clones and the seam rules read all of it.
  for (int id = 0; id < kBlank; ++id) v[id] = "\xE2\x96\x81w" + std::to_string(id);
  return v;
}

// Code of encoder frame f (80 ms): a three-frame word every five frames, a
// pause of about a second every twelve seconds, half a second of quiet first.
int codeAt(std::int64_t f) {
  if (f < 6) return 0;
  const std::int64_t inCycle = f % 150;
  if (inCycle >= 138) return 0;
  if (inCycle % 5 >= 3) return 0;
  return static_cast<int>((f / 5) % kWords + 1) * 10;
}

fs::path writeRecording(const fs::path& folder, int seconds) { return bench::writeSpeechWav(folder, seconds, codeAt); }

struct Bench {
  Bench() { models.setRecordCalls(false); }
  tp::SyntheticParakeetModels models{kestrelvox::AsrModelVersion::v3, script(), vocabulary()};
  test_support::TemporaryDirectory folder;
};

Bench& bench() {
  static Bench instance;
  return instance;
}

void resetPeakResidentMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_Pipeline(benchmark::State& state) {
  const int audioSeconds = static_cast<int>(state.range(0));
  Bench& b = bench();
  const fs::path file = writeRecording(b.folder.path(), audioSeconds);
  AsrManager manager{ASRConfig({.parallelChunkConcurrency = 1}), b.models.asrModels()};
  kestrelvox::TdtDecoderState decoderState = kestrelvox::TdtDecoderState::make(2);

  double overhead = 0;
  std::uint64_t peak = 0;
  std::uint64_t growth = 0;
  for (auto _ : state) {
    b.models.resetTimeInPredictions();
    resetPeakResidentMemory();
    const std::uint64_t before = platform::sys::currentResidentMemoryBytes().value_or(0);
    const auto start = Clock::now();
    const kestrelvox::ASRResult result = manager.transcribeDiskBacked(file, decoderState);
    overhead += seconds(Clock::now() - start) - b.models.timeInPredictions();
    const std::uint64_t runPeak = platform::sys::peakResidentMemoryBytes().value_or(0);
    peak = std::max(peak, runPeak);
    growth = std::max(growth, runPeak > before ? runPeak - before : 0);
    benchmark::DoNotOptimize(result.text.data());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["overhead_us_per_s"] = overhead / n / audioSeconds * 1e6;
  state.counters["peak_rss_mb"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["rss_growth_mb"] = static_cast<double>(growth) / (1024.0 * 1024.0);
}

void BM_Dictation(benchmark::State& state) {
  const int audioSeconds = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  Bench& b = bench();
  const fs::path file = writeRecording(b.folder.path(), audioSeconds);
  AsrManager manager{ASRConfig({.parallelChunkConcurrency = workers}), b.models.asrModels()};
  kestrelvox::TdtDecoderState decoderState = kestrelvox::TdtDecoderState::make(2);

  std::atomic<std::int64_t> firstToken{0};
  b.models.setJointHook([&firstToken](int token) {
    std::int64_t none = 0;
    if (token != kBlank) firstToken.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
  });
  double firstTokenSeconds = 0;
  for (auto _ : state) {
    firstToken = 0;
    const auto start = Clock::now();
    const kestrelvox::ASRResult result = manager.transcribeDiskBacked(file, decoderState);
    const auto end = Clock::now();
    const Clock::time_point first{Clock::duration(firstToken.load())};
    firstTokenSeconds += seconds((firstToken.load() != 0 ? first : end) - start);
    state.SetIterationTime(seconds(end - start));
    benchmark::DoNotOptimize(result.text.data());
  }
  b.models.setJointHook({});
  state.counters["first_token_ms"] = firstTokenSeconds / static_cast<double>(state.iterations()) * 1e3;
}

double minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

BENCHMARK(BM_Pipeline)
    ->Name("pipeline/seconds")
    ->Arg(60)
    ->Arg(600)
    ->Arg(3600)
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min", minimum)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Dictation)
    ->Name("dictation/seconds/workers")
    ->Args({5, 1})
    ->Args({5, 4})
    ->Args({15, 1})
    ->Args({15, 4})
    ->Iterations(20)
    ->Repetitions(10)
    ->ComputeStatistics("min", minimum)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
