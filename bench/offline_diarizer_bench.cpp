// Whole-file diarization on the synthetic offline models (tone voices, no
// added model cost, call recording off):
//   time   - process(audio:) on `hours` of two-voice script audio, repeated;
//            prints the wall seconds, the process's CPU seconds, the CPU
//            seconds of the threads inside the kit's predictions (each
//            thread's own CPU clock) and the CPU seconds outside the models
//            per audio hour with the clustering share of them. (Segmentation
//            and extraction run side by side, so only CPU time against CPU
//            time is compared: the wall time inside predictions grows with
//            the machine's load and would be taken out of a CPU figure.)
//   wav    - writes `hours` of the same script as a 16 kHz WAV to `path`.
//   memory - process(file) on that WAV in a fresh process; prints the peak
//            resident memory (VmHWM) and its growth per audio hour over the
//            memory before the run.
//
//   offline_diarizer_bench time [hours] [repeats]
//   offline_diarizer_bench wav <hours> <path>
//   offline_diarizer_bench memory <hours> <path>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sys/resource.h>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "bench_args.h"
#include "kestrelvox/diarizer/offline/core/offline_diarizer_manager.h"
#include "platform/sys/system_stats.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/diarizer/synthetic_offline_diarizer.h"

namespace {

// Alternating turns of 300 Hz and 500 Hz, 4 to 9 s long, with short pauses.
std::vector<float> script(double hours) {
  const auto total = static_cast<std::size_t>(hours * 3600 * 16000);
  std::vector<float> samples(total, 0.0f);
  std::size_t at = 0;
  for (int turn = 0; at < total; ++turn) {
    const double voice = turn % 2 ? 500.0 : 300.0;
    const auto length = static_cast<std::size_t>((4.0 + turn * 37 % 6) * 16000);
    for (std::size_t i = 0; i < length && at + i < total; ++i) {
      samples[at + i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * voice * static_cast<double>(i) / 16000));
    }
    at += length + 8000;
  }
  return samples;
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrelvox;
  const std::string mode = argc > 1 ? argv[1] : "time";
  const double hours = bench::numberArgument<double>(argc, argv, 2, mode == "memory" ? 4.0 : 1.0);
  const int repeats = bench::numberArgument<int>(argc, argv, 3, 3);
  test_support::TemporaryDirectory folder;
  if (mode == "wav") {
    if (argc <= 3) return 2;
    test_support::audio::writeAudioFile(argv[3], {script(hours)}, 16000, test_support::audio::FileKind::wav16);
    return 0;
  }
  test_support::diarizer::SyntheticOfflineDiarizer kit;
  kit.setRecordCalls(false);
  kit.install(folder / "speaker-diarization");
  OfflineDiarizerManager manager;
  manager.initialize(OfflineDiarizerModels::load(folder.path()));

  if (mode == "memory") {
    if (argc <= 3) return 2;
    const std::filesystem::path wav = argv[3];
    const double before = static_cast<double>(platform::sys::peakResidentMemoryBytes().value_or(0)) / 1e6;
    const DiarizationResult result = manager.process(wav);
    const double peak = static_cast<double>(platform::sys::peakResidentMemoryBytes().value_or(0)) / 1e6;
    std::printf("%.1f h: %zu segments; peak %.1f MB (before %.1f MB), %.1f MB per audio hour\n", hours,
                result.segments.size(), peak, before, (peak - before) / hours);
    return 0;
  }
  const std::vector<float> audio = script(hours);
  std::vector<double> rest, clustering;
  for (int r = 0; r < repeats; ++r) {
    const double modelBefore = kit.modelCpuSeconds();
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const DiarizationResult result = manager.process(audio);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    const double model = kit.modelCpuSeconds() - modelBefore;
    rest.push_back((cpu - model) / hours);
    clustering.push_back(result.timings->speakerClusteringSeconds() / hours);
    std::printf("run %d: wall %.2f s, cpu %.2f s, model cpu %.2f s, %zu segments\n", r, wall, cpu, model,
                result.segments.size());
  }
  std::sort(rest.begin(), rest.end());
  std::sort(clustering.begin(), clustering.end());
  std::printf("CPU seconds outside the models per audio hour: min %.2f median %.2f; clustering min %.3f median %.3f\n", rest.front(),
              rest[rest.size() / 2], clustering.front(), clustering[clustering.size() / 2]);
  return 0;
}
