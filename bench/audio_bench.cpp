// Audio front end against its peers, each measured in the same run:
//   - the log-mel spectrogram of 15 s and of 600 s of 16 kHz audio, single
//     threaded, against numpy/scipy computing the same features with the
//     same filter bank (bench/mel_numpy_peer.py, run by /usr/bin/python3
//     with one BLAS thread);
//   - the whole-file conversion of 10 minutes of 48 kHz stereo 16-bit WAV
//     to 16 kHz mono (AudioConverter::resampleAudioFile) against
//     `sox in.wav -r 16000 out.wav rate -v -s`, with the peak memory of each
//     measured in a process of its own;
//   - the disk-backed sample source of the same file against the same sox
//     command;
//   - the whole-file read of an hour of audio that is already 16 kHz mono
//     32-bit float (the direct path of resampleAudioFile) against
//     `sox in.wav -r 16000 -c 1 out.wav`, which for that file only copies.
// Every benchmark runs as repetitions; the summary at the end gives the
// minimum and the median of each and the ratios to the peer.
//
// For numpy's OpenBLAS to pick this processor's own kernel, run it with
// OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset; the peer prints the kernel.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "kestrelvox/shared/audio/audio_source_factory.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"

namespace {

namespace ta = test_support::audio;
using Mel = kestrelvox::AudioMelSpectrogram;
using Clock = std::chrono::steady_clock;

constexpr int kMelRate = 16000;
constexpr int kRepetitions = 9;
constexpr int kFileSeconds = 600;
constexpr int kFileRate = 48000;
constexpr int kMonoFileSeconds = 3600;

test_support::TemporaryDirectory& scratch() {
  static test_support::TemporaryDirectory folder;
  return folder;
}

std::string self;  // this program, for the measured child processes

const std::vector<float>& speechLikeAudio(int seconds) {
  static std::map<int, std::vector<float>> cache;
  auto& audio = cache[seconds];
  if (audio.empty()) {
    const std::size_t count = static_cast<std::size_t>(seconds) * kMelRate;
    audio = ta::noise(count, 1, 0.1f);
    const auto tone = ta::sine(220, kMelRate, count, 0.3);
    for (std::size_t i = 0; i < count; ++i) audio[i] += tone[i];
  }
  return audio;
}

void writeFloats(const std::filesystem::path& path, const float* data, std::size_t count) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * sizeof(float)));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<float> readFloats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<float> values(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  return values;
}

// What the summary prints beside the timings.
std::map<std::string, std::string> notes;

// Every benchmark: repetitions, reported as their aggregates with the
// minimum among them.
void repeated(benchmark::internal::Benchmark* bench) {
  bench->Repetitions(kRepetitions)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

// ---------------------------------------------------------------- mel

void BM_Mel(benchmark::State& state) {
  const auto& audio = speechLikeAudio(static_cast<int>(state.range(0)));
  Mel mel;
  for (auto _ : state) {
    auto result = mel.computeFlatTransposed(audio, 0.0f);
    benchmark::DoNotOptimize(result.mel.data());
  }
}
BENCHMARK(BM_Mel)->Name("mel")->Arg(15)->Arg(600)->Unit(benchmark::kMillisecond)->Apply(repeated);

// A caller that keeps its result object between calls.
void BM_MelReused(benchmark::State& state) {
  const auto& audio = speechLikeAudio(static_cast<int>(state.range(0)));
  Mel mel;
  Mel::FlatResult result;
  for (auto _ : state) {
    mel.computeFlatTransposed(audio, 0.0f, Mel::PaddingMode::center, std::nullopt, result);
    benchmark::DoNotOptimize(result.mel.data());
  }
}
BENCHMARK(BM_MelReused)->Name("mel_reused")->Arg(15)->Arg(600)->Unit(benchmark::kMillisecond)->Apply(repeated);

// Seconds per call of the numpy peer, one value per repetition, from one
// run of the peer per audio length.
double nextNumpyTime(int seconds) {
  static std::map<int, std::deque<double>> times;
  auto& queue = times[seconds];
  if (queue.empty()) {
    const auto& audio = speechLikeAudio(seconds);
    Mel mel;
    const auto folder = scratch().path();
    writeFloats(folder / "audio.f32", audio.data(), audio.size());
    std::vector<float> bank;
    for (const auto& row : mel.getFilterbank()) bank.insert(bank.end(), row.begin(), row.end());
    writeFloats(folder / "bank.f32", bank.data(), bank.size());
    writeFloats(folder / "window.f32", mel.getHannWindow().data(), mel.getHannWindow().size());
    const int calls = seconds >= 100 ? 1 : 20;
    const std::string command =
        "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 /usr/bin/python3 " KV_BENCH_SOURCE_DIR "/mel_numpy_peer.py " +
        (folder / "audio.f32").string() + " " + (folder / "bank.f32").string() + " " +
        (folder / "window.f32").string() + " 128 512 160 400 0.97 5.9604645e-8 " + std::to_string(kRepetitions) + " " +
        std::to_string(calls) + " " + (folder / "numpy.f32").string();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot start the numpy peer");
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) {
      if (std::strncmp(line, "blas ", 5) == 0) {
        std::string core(line + 5);
        core.erase(core.find_last_not_of("\n") + 1);
        notes["numpy BLAS kernel"] = core;
      } else {
        double seconds = 0.0;
        std::from_chars(line, line + std::strlen(line), seconds);
        queue.push_back(seconds);
      }
    }
    if (pclose(pipe) != 0 || queue.empty()) throw std::runtime_error("the numpy peer failed: " + command);

    // The peer must compute the same features, or its time means nothing.
    const auto ours = mel.computeFlatTransposed(audio, 0.0f);
    const auto theirs = readFloats(folder / "numpy.f32");
    if (theirs.size() != static_cast<std::size_t>(ours.melLength * 128)) {
      throw std::runtime_error("the numpy peer computed another frame count");
    }
    float worst = 0;
    for (std::size_t i = 0; i < theirs.size(); ++i) worst = std::max(worst, std::fabs(theirs[i] - ours.mel[i]));
    notes["largest |numpy - ours| over " + std::to_string(seconds) + " s"] = std::to_string(worst);
  }
  const double value = queue.front();
  queue.pop_front();
  return value;
}

void BM_MelNumpy(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(nextNumpyTime(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_MelNumpy)
    ->Name("mel_numpy")
    ->Arg(15)
    ->Arg(600)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Apply(repeated);

// ---------------------------------------------------------------- conversion

const std::filesystem::path& stereoFile() {
  static const std::filesystem::path path = [] {
    const auto file = scratch() / "stereo.wav";
    const std::size_t frames = static_cast<std::size_t>(kFileSeconds) * kFileRate;
    std::vector<std::vector<float>> channels;
    for (std::uint32_t c = 0; c < 2; ++c) {
      auto samples = ta::noise(frames, c + 1, 0.05f);
      const auto tone = ta::sine(440.0 * (c + 1), kFileRate, frames, 0.3);
      for (std::size_t i = 0; i < frames; ++i) samples[i] += tone[i];
      channels.push_back(std::move(samples));
    }
    ta::writeAudioFile(file, channels, kFileRate, ta::FileKind::wav16);
    return file;
  }();
  return path;
}

struct ChildRun {
  double seconds = 0;
  double peakMegabytes = 0;  // the child's largest resident set
};

// Runs `arguments` as a child process, timed from fork to exit. The peak
// memory comes from /usr/bin/time: a process forked from this one would
// count this one's memory as its own until it execs.
ChildRun runChild(const std::vector<std::string>& arguments) {
  const auto report = scratch() / "time.txt";
  std::vector<std::string> command = {"/usr/bin/time", "-f", "%M", "-o", report.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("child failed: " + arguments[0]);
  }
  ChildRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::ifstream in(report);
  double kilobytes = 0;
  if (!(in >> kilobytes)) throw std::runtime_error("no memory report from /usr/bin/time");
  run.peakMegabytes = kilobytes / 1024.0;
  return run;
}

std::size_t convertedSamples = 0;

void BM_ConvertFile(benchmark::State& state) {
  const auto& path = stereoFile();
  kestrelvox::AudioConverter converter;
  for (auto _ : state) {
    const auto samples = converter.resampleAudioFile(path);
    convertedSamples = samples.size();
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(BM_ConvertFile)->Name("convert_file")->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(repeated);

// Times `command` as a child process on every iteration, with its peak
// memory.
void timeChild(benchmark::State& state, const std::vector<std::string>& command) {
  ChildRun run;
  for (auto _ : state) {
    run = runChild(command);
    state.SetIterationTime(run.seconds);
  }
  state.counters["peak_MB"] = run.peakMegabytes;
}

// The same conversion in a process of its own, for its peak memory; the
// time includes starting the process.
void BM_ConvertFileProcess(benchmark::State& state) {
  timeChild(state, {self, "--convert-once", stereoFile().string()});
}
BENCHMARK(BM_ConvertFileProcess)
    ->Name("convert_file_process")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Apply(repeated);

// This program started and ended without converting: what the process
// costs before any audio.
void BM_IdleProcess(benchmark::State& state) { timeChild(state, {self, "--idle"}); }
BENCHMARK(BM_IdleProcess)
    ->Name("idle_process")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Apply(repeated);

void BM_Sox(benchmark::State& state) {
  const std::string out = (scratch() / "sox.wav").string();
  timeChild(state, {"/usr/bin/sox", stereoFile().string(), "-r", "16000", out, "rate", "-v", "-s"});
}
BENCHMARK(BM_Sox)->Name("sox")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Apply(repeated);

// An hour already in the recognizers' format.
const std::filesystem::path& monoFile() {
  static const std::filesystem::path path = [] {
    const auto file = scratch() / "mono16k.wav";
    const std::size_t frames = static_cast<std::size_t>(kMonoFileSeconds) * kMelRate;
    auto samples = ta::noise(frames, 7, 0.05f);
    const auto tone = ta::sine(440.0, kMelRate, frames, 0.3);
    for (std::size_t i = 0; i < frames; ++i) samples[i] += tone[i];
    ta::writeAudioFile(file, {samples}, kMelRate, ta::FileKind::wavFloat);
    return file;
  }();
  return path;
}

void BM_ConvertMono16k(benchmark::State& state) {
  const auto& path = monoFile();
  kestrelvox::AudioConverter converter;
  for (auto _ : state) {
    const auto samples = converter.resampleAudioFile(path);
    if (samples.size() != static_cast<std::size_t>(kMonoFileSeconds) * kMelRate) {
      state.SkipWithError("wrong sample count");
    }
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(BM_ConvertMono16k)->Name("convert_16k_mono")->Unit(benchmark::kMillisecond)->Iterations(1)->Apply(repeated);

void BM_SoxMono16k(benchmark::State& state) {
  const std::string out = (scratch() / "sox_mono16k.wav").string();
  timeChild(state, {"/usr/bin/sox", monoFile().string(), "-r", "16000", "-c", "1", out});
}
BENCHMARK(BM_SoxMono16k)
    ->Name("sox_16k_mono")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Apply(repeated);

void BM_DiskBackedSource(benchmark::State& state) {
  const auto& path = stereoFile();
  kestrelvox::AudioSourceFactory factory;
  for (auto _ : state) {
    auto result = factory.makeDiskBackedSource(path, 16000);
    benchmark::DoNotOptimize(result.source.sampleCount());
    result.source.cleanup();
  }
}
BENCHMARK(BM_DiskBackedSource)
    ->Name("disk_backed_source")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Apply(repeated);

// ---------------------------------------------------------------- summary

struct Figures {
  double min = 0, median = 0;  // milliseconds
  double peakMegabytes = 0;
};

// "mel_numpy/15/iterations:1/manual_time" -> "mel_numpy/15".
std::string shortName(const std::string& name) {
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string part = name.substr(start, end - start);
    if (part.rfind("iterations:", 0) != 0 && part.rfind("min_time:", 0) != 0 && part != "manual_time" &&
        part.rfind("repeats:", 0) != 0) {
      out += (out.empty() ? "" : "/") + part;
    }
    start = end + 1;
  }
  return out;
}

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Aggregate) continue;
      auto& figures = results[shortName(run.run_name.str())];
      const double ms = run.GetAdjustedRealTime();
      if (run.aggregate_name == "min") figures.min = ms;
      if (run.aggregate_name == "median") {
        figures.median = ms;
        const auto peak = run.counters.find("peak_MB");
        if (peak != run.counters.end()) figures.peakMegabytes = peak->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Figures> results;
};

void printRatio(const std::map<std::string, Figures>& results, const std::string& ours, const std::string& peer) {
  const auto a = results.find(ours);
  const auto b = results.find(peer);
  if (a == results.end() || b == results.end()) return;
  std::printf(
      "%-26s min %9.2f ms  median %9.2f ms | %-18s min %9.2f ms  median %9.2f ms | %.2fx faster (min), %.2fx "
      "(median)\n",
      ours.c_str(), a->second.min, a->second.median, peer.c_str(), b->second.min, b->second.median,
      b->second.min / a->second.min, b->second.median / a->second.median);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--convert-once") == 0) {
    const auto samples = kestrelvox::AudioConverter().resampleAudioFile(argv[2]);
    return samples.empty() ? 1 : 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--idle") == 0) return 0;
  self = std::filesystem::read_symlink("/proc/self/exe").string();

  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& r = reporter.results;
  std::printf("\nSummary (%d repetitions each):\n", kRepetitions);
  printRatio(r, "mel/15", "mel_numpy/15");
  printRatio(r, "mel_reused/15", "mel_numpy/15");
  printRatio(r, "mel/600", "mel_numpy/600");
  printRatio(r, "mel_reused/600", "mel_numpy/600");
  printRatio(r, "convert_file", "sox");
  printRatio(r, "convert_file_process", "sox");
  printRatio(r, "disk_backed_source", "sox");
  printRatio(r, "convert_16k_mono", "sox_16k_mono");
  const auto convert = r.find("convert_file_process");
  const auto idle = r.find("idle_process");
  const auto sox = r.find("sox");
  if (convert != r.end() && convertedSamples > 0) {
    const double resultMegabytes = static_cast<double>(convertedSamples * sizeof(float)) / (1024.0 * 1024.0);
    std::printf(
        "conversion peak memory %.1f MB (idle process %.1f MB), result %.1f MB: %.2fx the result; sox peak %.1f MB\n",
        convert->second.peakMegabytes, idle != r.end() ? idle->second.peakMegabytes : 0.0, resultMegabytes,
        convert->second.peakMegabytes / resultMegabytes, sox != r.end() ? sox->second.peakMegabytes : 0.0);
  }
  for (const auto& [name, value] : notes) std::printf("%s: %s\n", name.c_str(), value.c_str());
  return 0;
}
