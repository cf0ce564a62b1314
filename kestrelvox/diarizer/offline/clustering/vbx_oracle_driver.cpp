// For the numpy oracle (vbx_oracle_test.py): reads problems from standard
// input and prints our VBx refinement of each.
//
//   <T> <D> <psi count> <max iterations> <tolerance> <Fa> <Fb>
//   <psi values> <T x D features> <T initial cluster ids>
//   -> "elbos <n> ..." / "pi <S> ..." / "gamma <T*S> ..."
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <vector>

#include "kestrelvox/diarizer/offline/clustering/vbx_clustering.h"

namespace {

void print(const char* name, const std::vector<double>& values) {
  std::printf("%s %zu", name, values.size());
  for (const double v : values) std::printf(" %.17g", v);
  std::printf("\n");
}

}  // namespace

int main() {
  std::cin.imbue(std::locale::classic());
  std::int64_t T = 0, D = 0, psiCount = 0, iterations = 0;
  double tolerance = 0, Fa = 0, Fb = 0;
  while (std::cin >> T >> D >> psiCount >> iterations >> tolerance >> Fa >> Fb) {
    std::vector<double> psi(static_cast<std::size_t>(psiCount));
    for (double& v : psi) std::cin >> v;
    std::vector<std::vector<double>> rows(static_cast<std::size_t>(T), std::vector<double>(static_cast<std::size_t>(D)));
    for (auto& row : rows) {
      for (double& v : row) std::cin >> v;
    }
    std::vector<std::int64_t> ids(static_cast<std::size_t>(T));
    for (auto& id : ids) std::cin >> id;
    kestrelvox::OfflineDiarizerConfig config;
    config.vbx.maxIterations = iterations;
    config.vbx.convergenceTolerance = tolerance;
    config.clustering.warmStartFa = Fa;
    config.clustering.warmStartFb = Fb;
    const kestrelvox::VBxClustering vbx(config, psi);
    const kestrelvox::VBxOutput output = vbx.refine(rows, ids);
    print("elbos", output.elbos);
    print("pi", output.pi);
    print("gamma", output.gamma.values());
    std::fflush(stdout);
  }
  return 0;
}
