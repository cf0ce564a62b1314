// Audio front end: the log-mel spectrogram on one 15 s window and on one
// hour of audio, against a plain reference (direct DFT in double) measured
// in the same run, and the conversion of a 10-minute 48 kHz mono 16-bit CAF
// into the disk-backed 16 kHz sample source. Figures are "times faster than
// real time" (x_realtime).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "kestrelvox/shared/audio/audio_source_factory.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"

namespace {

namespace ta = test_support::audio;
constexpr int kRate = 16000;

const std::vector<float>& speechLikeAudio(std::size_t count) {
  static std::map<std::size_t, std::vector<float>> cache;
  auto& audio = cache[count];
  if (audio.empty()) {
    audio = ta::noise(count, 1, 0.1f);
    const auto tone = ta::sine(220, kRate, count, 0.3);
    for (std::size_t i = 0; i < count; ++i) audio[i] += tone[i];
  }
  return audio;
}

void setRealtime(benchmark::State& state, double audioSeconds) {
  state.counters["x_realtime"] =
      benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MelSpectrogram(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  const auto& audio = speechLikeAudio(static_cast<std::size_t>(seconds * kRate));
  kestrelvox::AudioMelSpectrogram mel;
  for (auto _ : state) {
    auto result = mel.computeFlatTransposed(audio, 0.0f);
    benchmark::DoNotOptimize(result.mel.data());
  }
  setRealtime(state, seconds);
}
BENCHMARK(BM_MelSpectrogram)->Name("mel/window_15s")->Arg(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MelSpectrogram)->Name("mel/hour")->Arg(3600)->Unit(benchmark::kMillisecond)->Iterations(3);

// The plain way: same framing, window, filter bank and log, but the power
// spectrum by a direct DFT in double (twiddles from a table).
std::vector<float> referenceMel(const std::vector<float>& audio, const kestrelvox::AudioMelSpectrogram& mel) {
  const int nFFT = 512, hop = 160, win = 400, pad = nFFT / 2, bins = nFFT / 2 + 1;
  const auto& window = mel.getHannWindow();
  const auto& bank = mel.getFilterbank();
  std::vector<double> cosTable(nFFT), sinTable(nFFT);
  for (int i = 0; i < nFFT; ++i) {
    cosTable[i] = std::cos(2 * M_PI * i / nFFT);
    sinTable[i] = std::sin(2 * M_PI * i / nFFT);
  }
  std::vector<double> padded(audio.size() + 2 * pad, 0.0);
  for (std::size_t n = 0; n < audio.size(); ++n) padded[pad + n] = audio[n] - 0.97 * (n ? audio[n - 1] : 0.0f);
  const int frames = static_cast<int>((padded.size() - win) / hop + 1);
  std::vector<float> out(static_cast<std::size_t>(frames) * bank.size());
  std::vector<double> frame(nFFT), power(bins);
  const int offset = (nFFT - win) / 2;
  for (int t = 0; t < frames; ++t) {
    std::fill(frame.begin(), frame.end(), 0.0);
    for (int j = 0; j < win; ++j) frame[offset + j] = padded[static_cast<std::size_t>(t) * hop + offset + j] * window[j];
    for (int k = 0; k < bins; ++k) {
      double re = 0, im = 0;
      for (int n = 0; n < nFFT; ++n) {
        const int index = (k * n) % nFFT;
        re += frame[n] * cosTable[index];
        im -= frame[n] * sinTable[index];
      }
      power[k] = re * re + im * im;
    }
    for (std::size_t m = 0; m < bank.size(); ++m) {
      double energy = 0;
      for (int k = 0; k < bins; ++k) energy += bank[m][k] * power[k];
      out[static_cast<std::size_t>(t) * bank.size() + m] = static_cast<float>(std::log(energy + 5.9604645e-8));
    }
  }
  return out;
}

void BM_MelReference(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  const auto& audio = speechLikeAudio(static_cast<std::size_t>(seconds * kRate));
  kestrelvox::AudioMelSpectrogram mel;
  for (auto _ : state) {
    auto result = referenceMel(audio, mel);
    benchmark::DoNotOptimize(result.data());
  }
  setRealtime(state, seconds);
}
BENCHMARK(BM_MelReference)->Name("mel_reference/window_15s")->Arg(15)->Unit(benchmark::kMillisecond);

struct CafFixture {
  test_support::TemporaryDirectory folder;
  std::filesystem::path path = folder / "recording.caf";
  CafFixture() {
    const std::size_t frames = 600 * 48000;
    auto samples = ta::noise(frames, 2, 0.05f);
    const auto tone = ta::sine(440, 48000, frames, 0.3);
    for (std::size_t i = 0; i < frames; ++i) samples[i] += tone[i];
    ta::writeAudioFile(path, {samples}, 48000, ta::FileKind::caf16);
  }
};

void BM_DiskBackedSource(benchmark::State& state) {
  static CafFixture fixture;
  kestrelvox::AudioSourceFactory factory;
  for (auto _ : state) {
    auto result = factory.makeDiskBackedSource(fixture.path, 16000);
    benchmark::DoNotOptimize(result.source.sampleCount());
    result.source.cleanup();
  }
  setRealtime(state, 600);
}
BENCHMARK(BM_DiskBackedSource)->Name("disk_backed_source/caf_10min_48k_to_16k")->Unit(benchmark::kMillisecond)->Iterations(5);

// Collects the real-time factors to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto counter = run.counters.find("x_realtime");
      if (counter != run.counters.end()) realtime[run.benchmark_name()] = counter->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> realtime;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto reference = reporter.realtime.find("mel_reference/window_15s/15");
  if (reference != reporter.realtime.end() && reference->second > 0) {
    for (const char* name : {"mel/window_15s/15", "mel/hour/3600/iterations:3"}) {
      const auto found = reporter.realtime.find(name);
      if (found == reporter.realtime.end()) continue;
      std::printf("%s: %.0fx real time, %.1fx the reference (%.1fx real time)\n", name, found->second,
                  found->second / reference->second, reference->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
