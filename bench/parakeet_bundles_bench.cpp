// The Parakeet v2 bundle set of test_support/parakeet/parakeet_bundles run by
// the model runtime's ML-program interpreter: ten minutes of tone-coded
// speech (a one-frame word every four encoder frames, a second of pause
// every twelve), read from a 16 kHz WAV file, transcribed window by window
// through the log-mel preprocessor, encoder, LSTM predictor and joint.
//
//   bundles/workers:W       W = 1, 4 windows decoded at once
//     rtfx                  seconds of audio per second of wall time
//     kernel_share          kernel time summed over the decoding threads,
//                           over wall time times W (the workers are busy
//                           for all but the last window)
//     outside_kernels_share 1 - kernel_share: the interpreter's own work,
//                           the decoder loop, merging, audio conversion
//
// Each case is repeated; quote the min and median rows, for example
//   build-bench/bench/parakeet_bundles_bench --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/asr/parakeet/asr_models.h"
#include "platform/ml/program/interpreter.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/parakeet/parakeet_bundles.h"

namespace {

namespace fs = std::filesystem;
namespace tp = test_support::parakeet;
using Clock = std::chrono::steady_clock;

constexpr int kAudioSeconds = 600;
constexpr int kFrameSamples = 1280;

int codeAt(std::int64_t f) {
  if (f < 6) return 0;
  if (f % 150 >= 138 || f % 4 != 0) return 0;
  return static_cast<int>((f / 4) % test_support::audio::toneCodeCount()) + 1;
}

tp::ParakeetScript script() {
  tp::ParakeetScript s(kestrelvox::blankId(kestrelvox::AsrModelVersion::v2));
  for (int code = 1; code <= test_support::audio::toneCodeCount(); ++code) s.on(code, {.token = code});
  return s;
}

kestrelvox::TokenVocabulary vocabulary() {
  kestrelvox::TokenVocabulary v;
  for (int id = 0; id < 1024; ++id) v[id] = "\xE2\x96\x81w" + std::to_string(id);
  return v;
}

struct Bench {
  Bench() {
    const std::int64_t frames = static_cast<std::int64_t>(kAudioSeconds) * 16000 / kFrameSamples;
    std::vector<int> codes;
    for (std::int64_t f = 0; f < frames; ++f) codes.push_back(codeAt(f));
    wav = folder.path() / "speech.wav";
    test_support::audio::writeAudioFile(wav, {test_support::audio::audioForToneCodes(codes, kFrameSamples)}, 16000,
                                        test_support::audio::FileKind::wav16);
    platform::ml::ModelConfiguration cpu;
    cpu.computeUnits = platform::ml::ComputeUnits::cpuOnly;
    models =
        kestrelvox::AsrModels::load(bundles.install(folder.path() / "Models"), cpu, tp::ParakeetBundleSet::version);
  }
  test_support::TemporaryDirectory folder;
  tp::ParakeetBundleSet bundles{script(), vocabulary()};
  fs::path wav;
  std::optional<kestrelvox::AsrModels> models;
};

Bench& bench() {
  static Bench instance;
  return instance;
}

void BM_Bundles(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  Bench& b = bench();
  kestrelvox::AsrManager manager{kestrelvox::ASRConfig({.parallelChunkConcurrency = workers}), *b.models};
  kestrelvox::TdtDecoderState decoderState = kestrelvox::TdtDecoderState::make(2);

  namespace program = platform::ml::program;
  program::setKernelTimeCounting(true);
  double wall = 0;
  double kernels = 0;
  for (auto _ : state) {
    program::resetKernelTime();
    const auto start = Clock::now();
    const kestrelvox::ASRResult result = manager.transcribe(b.wav, decoderState);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    wall += seconds;
    kernels += std::chrono::duration<double>(program::kernelTime()).count();
    state.SetIterationTime(seconds);
    benchmark::DoNotOptimize(result.text.data());
  }
  program::setKernelTimeCounting(false);
  const double share = kernels / (wall * workers);
  state.counters["rtfx"] = kAudioSeconds * static_cast<double>(state.iterations()) / wall;
  state.counters["kernel_share"] = share;
  state.counters["outside_kernels_share"] = 1 - share;
}

double minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

BENCHMARK(BM_Bundles)
    ->Name("bundles/workers")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", minimum)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
