// The Cohere front end on one 35 s window (features plus fitting them to
// 3500 frames), against the numpy rendering of the same steps timed in the
// same run by the system's python3.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "kestrelvox/asr/cohere/cohere_mel_spectrogram.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/cohere/mel_oracle.h"

namespace {

using Mel = kestrelvox::CohereMelSpectrogram;

struct Window {
  test_support::TemporaryDirectory folder;
  std::filesystem::path file = folder / "window.f32";
  std::vector<float> samples =
      test_support::cohere::soxSynth("35 whitenoise vol 0.05 synth 35 sine mix 100:7900", file);
};

Window& window() {
  static Window w;
  return w;
}

void BM_CohereMel(benchmark::State& state) {
  const Mel mel(Mel::cohereModelConfig());
  const auto& samples = window().samples;
  for (auto _ : state) {
    auto output = mel.compute(samples);
    auto fitted = Mel::padOrTruncate(std::move(output.mel), output.validFrames, 3500);
    benchmark::DoNotOptimize(fitted.mel.data());
  }
}
BENCHMARK(BM_CohereMel)->Name("cohere_mel/window_35s")->Unit(benchmark::kMillisecond);

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.benchmark_name() == "cohere_mel/window_35s") milliseconds = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double milliseconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.milliseconds > 0) {
    const auto numpy = test_support::cohere::runMelOracle(
        Mel::cohereModelConfig(), {{window().file, Mel::cohereModelConfig().preemph}}, window().folder.path(), 20);
    const double numpyMs = numpy.front().msPerCall;
    std::printf("cohere_mel/window_35s: %.2f ms, numpy %.2f ms, %.1fx faster than numpy\n", reporter.milliseconds,
                numpyMs, numpyMs / reporter.milliseconds);
  }
  benchmark::Shutdown();
  return 0;
}
