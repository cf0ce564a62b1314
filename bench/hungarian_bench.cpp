// HungarianAssignment::solve on random square integer tables (n = 50, 200,
// 800) against scipy.optimize.linear_sum_assignment on the same tables,
// timed in the same run (scipy through /usr/bin/python3 and
// hungarian_bench_scipy.py beside this file). Prints the minimum and median
// time per call of each and the ratio ours / scipy; the totals of both are
// compared too.
//
//   hungarian_bench [path to hungarian_bench_scipy.py]
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kestrelvox/diarizer/hungarian_assignment.h"

#ifndef KV_HUNGARIAN_SCIPY_SCRIPT
#define KV_HUNGARIAN_SCIPY_SCRIPT "bench/hungarian_bench_scipy.py"
#endif

namespace {

struct Size {
  int n;
  int tables;
  int repeats;  // calls per table
};

constexpr Size kSizes[] = {{50, 20, 20}, {200, 10, 5}, {800, 4, 2}};
constexpr std::int64_t kCostRange = 10000;  // costs uniform in [0, kCostRange)

struct Timing {
  double minMs;
  double medianMs;
};

Timing summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const std::size_t m = ms.size() / 2;
  const double median = ms.size() % 2 ? ms[m] : (ms[m - 1] + ms[m]) / 2;
  return {ms.front(), median};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string script = argc > 1 ? argv[1] : KV_HUNGARIAN_SCIPY_SCRIPT;
  const auto dataPath = std::filesystem::temp_directory_path() /
                        ("hungarian_bench_" + std::to_string(std::random_device{}()) + ".bin");
  std::mt19937_64 random(20240611);
  std::uniform_int_distribution<std::int64_t> cost(0, kCostRange - 1);

  std::ofstream data(dataPath, std::ios::binary);
  std::vector<Timing> ours;
  std::vector<std::vector<std::int64_t>> ourTotals;
  for (const Size& size : kSizes) {
    const auto n = static_cast<std::size_t>(size.n);
    std::vector<double> ms;
    std::vector<std::int64_t> totals;
    for (int t = 0; t < size.tables; ++t) {
      std::vector<std::int64_t> table(n * n);
      for (auto& c : table) c = cost(random);
      const std::int64_t header[3] = {size.n, size.repeats, 0};
      data.write(reinterpret_cast<const char*>(header), sizeof header);
      data.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size() * 8));
      std::vector<int> assignment;
      for (int r = 0; r < size.repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        assignment = kestrelvox::HungarianAssignment::solve(table, size.n);
        const auto stop = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
      }
      std::int64_t total = 0;
      for (std::size_t i = 0; i < n; ++i) total += table[i * n + static_cast<std::size_t>(assignment[i])];
      totals.push_back(total);
    }
    ours.push_back(summarize(ms));
    ourTotals.push_back(totals);
  }
  data.close();

  // scipy prints, per size: n min_ms median_ms total total ...
  const std::string command = "/usr/bin/python3 '" + script + "' '" + dataPath.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (pipe != nullptr) {
    char buffer[4096];
    std::size_t read = 0;
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, read);
    const int status = pclose(pipe);
    if (status != 0) output.clear();
  }
  std::filesystem::remove(dataPath);

  std::printf("%6s %12s %12s %12s %12s %10s %10s\n", "n", "ours min", "ours median", "scipy min", "scipy median",
              "ratio min", "ratio med");
  std::istringstream lines(output);
  lines.imbue(std::locale::classic());
  bool totalsAgree = !output.empty();
  for (std::size_t s = 0; s < std::size(kSizes); ++s) {
    int n = 0;
    double scipyMin = 0, scipyMedian = 0;
    lines >> n >> scipyMin >> scipyMedian;
    for (const std::int64_t ourTotal : ourTotals[s]) {
      std::int64_t scipyTotal = -1;
      lines >> scipyTotal;
      if (scipyTotal != ourTotal) totalsAgree = false;
    }
    if (!lines || n != kSizes[s].n) {
      std::printf("%6d %10.3f ms %10.3f ms   (scipy timing unavailable)\n", kSizes[s].n, ours[s].minMs,
                  ours[s].medianMs);
      totalsAgree = false;
      continue;
    }
    std::printf("%6d %9.3f ms %9.3f ms %9.3f ms %9.3f ms %9.2fx %9.2fx\n", n, ours[s].minMs, ours[s].medianMs,
                scipyMin, scipyMedian, ours[s].minMs / scipyMin, ours[s].medianMs / scipyMedian);
  }
  std::printf("totals %s\n", totalsAgree ? "equal to scipy's" : "DIFFER from scipy's (or scipy did not run)");
  return totalsAgree ? 0 : 1;
}
