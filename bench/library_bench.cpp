// Loading the recordings library with recovery: 10,000 recordings of 20
// segments each, wall time and peak resident memory, against python3's
// json.load of the same files measured in the same run. Each load runs in a
// process of its own, so both peaks are whole-process figures.
//
//   library_bench [recordings [folder]]  builds a library (in a temporary folder, or in
//                                        `folder` unless it exists already) and compares
//   library_bench --load-once <root>  (internal) one load, prints "seconds peak_kib records"
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sys/system_stats.h"
#include "talvex/core/library.h"
#include "test_support/base/temporary_directory.h"

#include "bench_args.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPythonLoad = R"(
import json, os, resource, sys, time
root = sys.argv[1]
start = time.perf_counter()
records = []
for name in os.listdir(root):
    try:
        with open(os.path.join(root, name, "recording.json"), "rb") as f:
            records.append(json.load(f))
    except OSError:
        pass
elapsed = time.perf_counter() - start
print(elapsed, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, len(records))
)";

struct Measure {
  double seconds = 0;
  double peakMiB = 0;
  long records = 0;
};

Measure run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  Measure measure;
  double peakKiB = 0;
  if (pipe == nullptr || std::fscanf(pipe, "%lf %lf %ld", &measure.seconds, &peakKiB, &measure.records) != 3) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  pclose(pipe);
  measure.peakMiB = peakKiB / 1024;
  return measure;
}

void buildLibrary(const fs::path& root, int count) {
  const talvex::Library library(root);
  const auto base = talvex::recordDateNow();
  for (int i = 0; i < count; ++i) {
    talvex::Recording recording{.title = "Dictation " + std::to_string(i),
                                .createdAt = base - std::chrono::seconds(i),
                                .state = "done",
                                .audioFiles = {"microphone.caf"},
                                .duration = 20 * 4.5};
    for (int s = 0; s < 20; ++s) {
      recording.segments.push_back(talvex::TranscriptSegment{
          .start = s * 4.5,
          .end = s * 4.5 + 4.25,
          .track = "Microphone",
          .text = "This is segment " + std::to_string(s) + " of a dictation about the weekly planning meeting."});
    }
    recording.engine = "Parakeet";
    library.save(recording);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--load-once") {
    const talvex::Library library(argv[2]);
    const auto start = std::chrono::steady_clock::now();
    const auto recordings = library.load(true);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto peak = platform::sys::peakResidentMemoryBytes().value_or(0);
    std::printf("%.6f %.0f %zu\n", seconds, static_cast<double>(peak) / 1024, recordings.size());
    return 0;
  }

  const int count = bench::numberArgument(argc, argv, 1, 10000);
  test_support::TemporaryDirectory directory;
  const fs::path root = argc > 2 ? fs::path(argv[2]) : directory.path() / "Recordings";
  if (!fs::exists(root)) {
    std::printf("building %d recordings of 20 segments in %s\n", count, root.c_str());
    buildLibrary(root, count);
  }

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string ours = "'" + self + "' --load-once '" + root.string() + "'";
  const std::string python = "/usr/bin/python3 -c '" + std::string(kPythonLoad) + "' '" + root.string() + "'";
  run(ours);  // warms the page cache for both
  constexpr int kRounds = 5;
  Measure bestOurs{1e9}, bestPython{1e9};
  for (int round = 0; round < kRounds; ++round) {
    const Measure a = run(ours);
    const Measure b = run(python);
    if (a.seconds < bestOurs.seconds) bestOurs = a;
    if (b.seconds < bestPython.seconds) bestPython = b;
  }
  std::printf("Library::load(recover: true): %.3f s, peak resident %.1f MiB, %ld recordings\n", bestOurs.seconds,
              bestOurs.peakMiB, bestOurs.records);
  std::printf("python3 json.load:            %.3f s, peak resident %.1f MiB, %ld records\n", bestPython.seconds,
              bestPython.peakMiB, bestPython.records);
  std::printf("ratio (ours / python, best of %d): time %.2f, peak memory %.2f\n", kRounds,
              bestOurs.seconds / bestPython.seconds, bestOurs.peakMiB / bestPython.peakMiB);
  return 0;
}
