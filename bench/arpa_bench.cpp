// ARPA language model: loading a synthetic file of 20,000 unigrams, about a
// million bigrams and a million trigrams, against a plain pass that only
// splits the same file into lines (64 KiB reads, memchr for line feeds),
// measured in the same run; and the peak resident memory of loading the file
// with and without its trigram section, each measured in a child process.
// A load faults in the pages of the model it builds, which the line split
// never does; the first touch of that much fresh memory is measured too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/ctc/arpa_language_model.h"
#include "platform/sys/system_stats.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWords = 20000;
constexpr int kBigramsPerWord = 50;   // 1,000,000 bigrams
constexpr int kTrigrams = 1000000;

std::string word(int i) { return "word" + std::to_string(i) + (i % 3 == 0 ? "ing" : ""); }

std::string probability(unsigned k) {
  char text[32];
  std::snprintf(text, sizeof text, "-%u.%06u", k % 5, (k * 2654435761u) % 1000000u);
  return text;
}

// Writes the file once per run: with or without the trigram section.
const fs::path& syntheticFile(bool withTrigrams) {
  static std::map<bool, fs::path> files;
  fs::path& file = files[withTrigrams];
  if (!file.empty()) return file;
  file = fs::temp_directory_path() / (withTrigrams ? "kv_arpa_bench_3gram.arpa" : "kv_arpa_bench_2gram.arpa");
  std::ofstream out(file, std::ios::binary);
  const int bigrams = kWords * kBigramsPerWord;
  out << "\\data\\\nngram 1=" << kWords << "\nngram 2=" << bigrams;
  if (withTrigrams) out << "\nngram 3=" << kTrigrams;
  out << "\n\n\\1-grams:\n";
  for (int i = 0; i < kWords; ++i) out << probability(i) << '\t' << word(i) << '\t' << probability(i + 7) << '\n';
  out << "\n\\2-grams:\n";
  for (int k = 0; k < bigrams; ++k) {
    const int first = k / kBigramsPerWord;
    const int second = (k * 37 + 11) % kWords;
    out << probability(k) << '\t' << word(first) << ' ' << word(second) << '\t' << probability(k + 3) << '\n';
  }
  if (withTrigrams) {
    out << "\n\\3-grams:\n";
    for (int k = 0; k < kTrigrams; ++k) {
      out << probability(k) << '\t' << word(k % kWords) << ' ' << word((k * 37 + 11) % kWords) << ' '
          << word((k * 101 + 5) % kWords) << '\n';
    }
  }
  out << "\n\\end\\\n";
  return file;
}

// range(0): with the trigram section; range(1): on a warm heap, whose pages
// an earlier load left resident, so only the parsing and inserting is timed.
// Otherwise freed memory goes back to the kernel after each load and every
// load faults its model in, as in a fresh process.
void BM_Load(benchmark::State& state) {
  const fs::path& file = syntheticFile(state.range(0) != 0);
  const bool warm = state.range(1) != 0;
  using kestrelvox::ARPALanguageModel;
  if (warm) benchmark::DoNotOptimize(ARPALanguageModel::load(file).bigrams.size());
  for (auto _ : state) {
    auto model = std::make_unique<ARPALanguageModel>(ARPALanguageModel::load(file));
    benchmark::DoNotOptimize(model->bigrams.size());
    state.PauseTiming();  // freeing the model is not loading it
    model.reset();
    if (!warm) ::malloc_trim(0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_Load)
    ->Name("arpa/load")
    ->ArgNames({"trigrams", "warm"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The peer: the same reads and line splitting, nothing else.
void BM_LineSplit(benchmark::State& state) {
  const fs::path& file = syntheticFile(state.range(0) != 0);
  std::vector<char> buffer;
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    std::size_t lines = 0, bytes = 0, start = 0, end = 0;
    buffer.assign(65536 * 2, 0);
    for (;;) {
      const char* feed = end > start ? static_cast<const char*>(std::memchr(buffer.data() + start, '\n', end - start))
                                     : nullptr;
      if (feed != nullptr) {
        const std::size_t at = static_cast<std::size_t>(feed - buffer.data());
        bytes += at - start;
        ++lines;
        start = at + 1;
        continue;
      }
      std::memmove(buffer.data(), buffer.data() + start, end - start);
      end -= start;
      start = 0;
      if (buffer.size() < end + 65536) buffer.resize(end + 65536);
      const ssize_t count = ::read(fd, buffer.data() + end, 65536);
      if (count <= 0) break;
      end += static_cast<std::size_t>(count);
    }
    ::close(fd);
    benchmark::DoNotOptimize(lines);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_LineSplit)->Name("arpa/line_split")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

// What faulting in the model would cost in ordinary pages: the first touch of
// as many fresh 4 KiB pages as the bigram model occupies (16 MiB). The loader
// backs its large tables with huge pages, which take 512 times fewer faults.
void BM_TouchModelSizedMemory(benchmark::State& state) {
  constexpr std::size_t bytes = 16u << 20;
  for (auto _ : state) {
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char* pages = static_cast<char*>(memory);
    for (std::size_t at = 0; at < bytes; at += 4096) pages[at] = 1;
    benchmark::DoNotOptimize(pages[bytes - 1]);
    ::munmap(memory, bytes);
  }
}
BENCHMARK(BM_TouchModelSizedMemory)->Name("arpa/first_touch_16MiB")->Unit(benchmark::kMillisecond)->Iterations(3);

// Peak resident memory added by one load, in a fresh child process.
double loadPeakMegabytes(const fs::path& file) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the high-water mark
    const auto before = platform::sys::currentResidentMemoryBytes().value_or(0);
    const auto model = kestrelvox::ARPALanguageModel::load(file);
    const auto peak = platform::sys::peakResidentMemoryBytes().value_or(0);
    const double added = static_cast<double>(peak - before) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(model.bigrams.size());
    (void)!::write(pipeEnds[1], &added, sizeof added);
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  double added = -1;
  (void)!::read(pipeEnds[0], &added, sizeof added);
  ::close(pipeEnds[0]);
  ::waitpid(child, nullptr, 0);
  return added;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) milliseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> milliseconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Memory first, while no load has left freed pages for the children to reuse.
  const double withTrigrams = loadPeakMegabytes(syntheticFile(true));
  const double bigramsOnly = loadPeakMegabytes(syntheticFile(false));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* variant : {"1", "0"}) {
    const std::string suffix = std::string("/") + variant + "/iterations:3";
    const double split = reporter.milliseconds["arpa/line_split" + suffix];
    const double cold = reporter.milliseconds[std::string("arpa/load/trigrams:") + variant + "/warm:0/iterations:3"];
    const double warm = reporter.milliseconds[std::string("arpa/load/trigrams:") + variant + "/warm:1/iterations:3"];
    if (split > 0 && cold > 0 && warm > 0) {
      std::printf("%s: line split %.0f ms; load %.0f ms (%.2f x the split), on a warm heap %.0f ms (%.2f x)\n",
                  variant[0] == '1' ? "with trigrams" : "bigrams only", split, cold, cold / split, warm, warm / split);
    }
  }
  if (const double touch = reporter.milliseconds["arpa/first_touch_16MiB/iterations:3"]; touch > 0) {
    std::printf("first touch of 16 MiB of fresh pages: %.0f ms\n", touch);
  }
  std::printf("peak resident memory added by a load: %.1f MB with trigrams, %.1f MB without (ratio %.3f)\n",
              withTrigrams, bigramsOnly, withTrigrams / bigramsOnly);
  benchmark::Shutdown();
  for (const bool trigrams : {true, false}) fs::remove(syntheticFile(trigrams));
  return 0;
}
