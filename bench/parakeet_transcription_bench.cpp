// Whole-file transcription through the memory-mapped temporary file
// (transcribeDiskBacked) on 15 s, 10 min and 1 h of 16 kHz speech-like
// audio, with synthetic v3 models whose every prediction costs a fixed time.
//
// Figures per run:
//   x_realtime     audio seconds per wall second
//   model_s        time inside the models' functions (the fixed cost and
//                  the synthetic models' own work), summed over all calls
//   outside_share  share of wall time spent outside model calls, with one
//                  worker (sequential decoding, so model time is on the
//                  wall clock); goal under 5 %
//   peak_rss_mb    peak resident memory of the run (high-water mark reset
//                  before it); goal: flat from 10 min to 1 h
// The default configuration (four workers) is run too, for its real-time factor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "platform/sys/system_stats.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/parakeet/synthetic_parakeet.h"
#include "speech_wav.h"
#include "test_support/base/temporary_directory.h"

namespace {

namespace fs = std::filesystem;
namespace tp = test_support::parakeet;
using kestrelvox::ASRConfig;
using kestrelvox::AsrManager;

constexpr int kBlank = 8192;
constexpr int kWords = 40;
const std::chrono::microseconds kCallCost{400};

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
  for (int id = 1; id <= kWords; ++id) v[id] = "\xE2\x96\x81w" + std::to_string(id);
  return v;
}

// Code of encoder frame f (80 ms): a three-frame word every five frames, a
// pause of about a second every twelve seconds.
int codeAt(std::int64_t f) {
  const std::int64_t inCycle = f % 150;
  if (inCycle >= 138) return 0;
  const std::int64_t slot = inCycle % 5;
  if (slot >= 3) return 0;
  return static_cast<int>((f / 5) % kWords + 1) * 10;
}

fs::path writeRecording(const fs::path& folder, int seconds) { return bench::writeSpeechWav(folder, seconds, codeAt); }

struct Bench {
  Bench() {
    models.setTimedCost(kCallCost);
    models.setRecordCalls(false);
  }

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

// Peaks of the anonymous and the file-backed resident memory, sampled every
// 5 ms while it lives: mapped audio pages count as file-backed.
class ResidentMemorySampler {
 public:
  ResidentMemorySampler()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~ResidentMemorySampler() {
    thread_.request_stop();
    thread_.join();
  }
  double peakAnonMb() const { return static_cast<double>(peakAnonKb_.load()) / 1024.0; }
  double peakFileMb() const { return static_cast<double>(peakFileKb_.load()) / 1024.0; }

 private:
  void sample() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      const bool anon = line.starts_with("RssAnon:");
      if (!anon && !line.starts_with("RssFile:")) continue;
      const std::uint64_t kb = std::stoull(line.substr(8));
      std::atomic<std::uint64_t>& peak = anon ? peakAnonKb_ : peakFileKb_;
      peak = std::max<std::uint64_t>(peak.load(), kb);
    }
  }
  std::atomic<std::uint64_t> peakAnonKb_{0};
  std::atomic<std::uint64_t> peakFileKb_{0};
  std::jthread thread_;
};

void BM_TranscribeDiskBacked(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  Bench& b = bench();
  const fs::path file = writeRecording(b.folder.path(), seconds);
  AsrManager manager{ASRConfig({.parallelChunkConcurrency = workers}), b.models.asrModels()};
  kestrelvox::TdtDecoderState decoderState = kestrelvox::TdtDecoderState::make(2);

  double wall = 0;
  double model = 0;
  std::uint64_t peak = 0;
  double anon = 0;
  double fileBacked = 0;
  double anonBase = 0;
  double fileBase = 0;
  for (auto _ : state) {
    b.models.resetTimeInPredictions();
    resetPeakResidentMemory();
    const std::uint64_t before = platform::sys::currentResidentMemoryBytes().value_or(0);
    const auto start = std::chrono::steady_clock::now();
    std::optional<ResidentMemorySampler> sampler(std::in_place);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    anonBase = sampler->peakAnonMb();
    fileBase = sampler->peakFileMb();
    const kestrelvox::ASRResult result = manager.transcribeDiskBacked(file, decoderState);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    anon = std::max(anon, sampler->peakAnonMb());
    fileBacked = std::max(fileBacked, sampler->peakFileMb());
    sampler.reset();
    model += b.models.timeInPredictions();
    peak = std::max(peak, platform::sys::peakResidentMemoryBytes().value_or(0) - before);
    benchmark::DoNotOptimize(result.text.data());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["x_realtime"] = seconds * n / wall;
  state.counters["model_s"] = model / n;
  if (workers == 1) state.counters["outside_share"] = 1.0 - model / wall;
  state.counters["peak_rss_mb"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  // Growth during the run over what the process held before it.
  state.counters["peak_anon_mb"] = anon - anonBase;
  state.counters["peak_file_mb"] = fileBacked - fileBase;
}

BENCHMARK(BM_TranscribeDiskBacked)
    ->Name("transcribeDiskBacked/seconds/workers")
    ->Args({15, 1})
    ->Args({600, 1})
    ->Args({3600, 1})
    ->Args({15, 4})
    ->Args({600, 4})
    ->Args({3600, 4})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
