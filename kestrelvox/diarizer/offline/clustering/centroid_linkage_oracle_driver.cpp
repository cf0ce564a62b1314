// For the scipy oracle (centroid_linkage_oracle_test.py): reads a binary
// file of n, d (unsigned 64-bit) and n x d doubles, and prints the status and
// linkage matrix of the raw rows, then the AHC ids of the rows at each
// threshold given after the file name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

#include "kestrelvox/diarizer/offline/clustering/ahc_clustering.h"
#include "kestrelvox/diarizer/offline/clustering/centroid_linkage.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::uint64_t n = 0, d = 0;
  in.read(reinterpret_cast<char*>(&n), 8);
  in.read(reinterpret_cast<char*>(&d), 8);
  std::vector<double> data(n * d);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * 8));
  if (!in) return 2;
  std::vector<double> linkage(n > 0 ? 4 * (n - 1) : 0);
  const std::uint32_t status = kv_compute_centroid_linkage(data.data(), n, d, linkage.data(), linkage.size());
  std::printf("%u", status);
  for (const double v : linkage) std::printf(" %.17g", v);
  std::printf("\n");
  std::vector<std::vector<double>> rows(n);
  for (std::uint64_t i = 0; i < n; ++i) rows[i].assign(data.begin() + i * d, data.begin() + (i + 1) * d);
  const kestrelvox::AHCClustering ahc;
  for (int a = 2; a < argc; ++a) {
    const auto ids = ahc.cluster(rows, std::strtod(argv[a], nullptr));
    for (std::size_t i = 0; i < ids.size(); ++i) std::printf(i ? " %lld" : "%lld", static_cast<long long>(ids[i]));
    std::printf("\n");
  }
  return 0;
}
