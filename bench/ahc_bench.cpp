// AHCClustering::cluster on 1k, 5k and 20k 256-value embeddings (eight noisy
// voices) against scipy's linkage(method="centroid") plus fcluster on the
// same data, timed in the same run (scipy through /usr/bin/python3 and
// ahc_bench_scipy.py beside this file, timed inside the Python process, the
// data passed as a binary file). Prints the minimum and median seconds of
// each, the ratio ours / scipy, and the peak resident memory of each
// process. Run each size in a fresh process for a clean memory figure:
//
//   ahc_bench [size ...] [--script path]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_args.h"
#include "kestrelvox/diarizer/offline/clustering/ahc_clustering.h"
#include "platform/sys/system_stats.h"

#ifndef KV_AHC_SCIPY_SCRIPT
#define KV_AHC_SCIPY_SCRIPT "bench/ahc_bench_scipy.py"
#endif

namespace {

std::vector<std::vector<double>> voices(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal(0, 1);
  std::vector<std::vector<double>> centres(8, std::vector<double>(256));
  for (auto& c : centres) {
    for (double& v : c) v = normal(random);
  }
  std::vector<std::vector<double>> rows(n, std::vector<double>(256));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = centres[random() % 8];
    for (std::size_t k = 0; k < 256; ++k) rows[i][k] = c[k] + 0.6 * normal(random);
  }
  return rows;
}

std::pair<double, double> minMedian(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  std::string script = KV_AHC_SCIPY_SCRIPT;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--script" && i + 1 < argc) {
      script = argv[++i];
    } else {
      const auto size = bench::numberArgument<std::size_t>(argc, argv, i, 0);
      if (size >= 2) sizes.push_back(size);
    }
  }
  if (sizes.empty()) sizes = {1000, 5000, 20000};
  const kestrelvox::AHCClustering ahc;
  for (const std::size_t n : sizes) {
    const auto rows = voices(n, 7 + n);
    const int repeats = n <= 1000 ? 7 : n <= 5000 ? 3 : 1;
    std::vector<double> ours;
    std::size_t clusters = 0;
    for (int r = 0; r < repeats; ++r) {
      const auto start = std::chrono::steady_clock::now();
      const auto ids = ahc.cluster(rows, 0.6);
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      clusters = static_cast<std::size_t>(*std::max_element(ids.begin(), ids.end()) + 1);
    }
    const auto peak = platform::sys::peakResidentMemoryBytes().value_or(0);
    const auto path = std::filesystem::temp_directory_path() / ("ahc_bench_" + std::to_string(n) + ".bin");
    {
      std::ofstream data(path, std::ios::binary);
      const std::uint64_t header[2] = {n, 256};
      data.write(reinterpret_cast<const char*>(header), sizeof header);
      for (const auto& row : rows) data.write(reinterpret_cast<const char*>(row.data()), 256 * sizeof(double));
    }
    const std::string command =
        "/usr/bin/python3 " + script + " " + path.string() + " " + std::to_string(repeats) + " 0.6";
    std::string answer;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[512];
      while (std::fgets(buffer, sizeof buffer, pipe)) answer += buffer;
      ::pclose(pipe);
    }
    std::filesystem::remove(path);
    double scipyMin = 0, scipyMedian = 0, scipyPeakMb = 0;
    std::size_t scipyClusters = 0;
    std::istringstream(answer) >> scipyMin >> scipyMedian >> scipyPeakMb >> scipyClusters;
    const auto [low, median] = minMedian(ours);
    std::printf("n=%zu: ours min %.3f s median %.3f s (%zu clusters, peak %.1f MB); scipy min %.3f s median %.3f s "
                "(%zu clusters, peak %.1f MB); ratio min %.2f median %.2f\n",
                n, low, median, clusters, static_cast<double>(peak) / 1e6, scipyMin, scipyMedian, scipyClusters,
                scipyPeakMb, scipyMin > 0 ? low / scipyMin : 0.0, scipyMedian > 0 ? median / scipyMedian : 0.0);
  }
  return 0;
}
