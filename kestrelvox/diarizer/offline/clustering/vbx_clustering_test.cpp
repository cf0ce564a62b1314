#include "kestrelvox/diarizer/offline/clustering/vbx_clustering.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <istream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"
#include "test_support/base/capture_stderr.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

using Rows = std::vector<std::vector<double>>;

Rows twoGroups(std::size_t perGroup, std::size_t d, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0, 0.3);
  Rows rows;
  for (std::size_t g = 0; g < 2; ++g) {
    for (std::size_t i = 0; i < perGroup; ++i) {
      std::vector<double> row(d);
      for (std::size_t k = 0; k < d; ++k) row[k] = (k % 2 == g ? 3.0 : -3.0) + noise(random);
      rows.push_back(row);
    }
  }
  return rows;
}

TEST(VBxClusteringTest, OneWarmStartClusterStopsAfterTheSecondIteration) {
  const VBxClustering vbx(OfflineDiarizerConfig::defaults(), std::vector<double>(4, 1.0));
  const VBxOutput output = vbx.refine(twoGroups(3, 4, 1), std::vector<std::int64_t>(6, 0));
  EXPECT_EQ(output.numClusters, 1);
  EXPECT_EQ(output.pi, (std::vector<double>{1.0}));
  EXPECT_EQ(output.gamma.values(), std::vector<double>(6, 1.0));
  EXPECT_EQ(output.elbos.size(), 2u);
  EXPECT_EQ(output.hardClusters, (std::vector<std::vector<std::int64_t>>{std::vector<std::int64_t>(6, 0)}));
}

TEST(VBxClusteringTest, WarmStartIdsAreClampedIntoColumns) {
  OfflineDiarizerConfig config;
  config.vbx.maxIterations = 0;  // keeps the smoothed warm start visible
  const VBxClustering vbx(config, std::vector<double>(4, 1.0));
  const VBxOutput output = vbx.refine(twoGroups(1, 4, 2), {0, 5});
  EXPECT_EQ(output.numClusters, 2);
  EXPECT_TRUE(output.elbos.empty());
  EXPECT_EQ(output.pi, (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(output.hardClusters[0], (std::vector<std::int64_t>{0, 1}));
  // softmax(7 x one-hot): e^7 / (e^7 + 1).
  EXPECT_NEAR(output.gamma(1, 1), std::exp(7.0) / (std::exp(7.0) + 1.0), 1e-15);
}

TEST(VBxClusteringTest, PsiOfTheWrongLengthFallsBackToIdentity) {
  const Rows rows = twoGroups(5, 4, 3);
  const std::vector<std::int64_t> ids{0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
  VBxOutput withWrong, withIdentity;
  const std::string log = test_support::captureStderr([&] {
    withWrong = VBxClustering(OfflineDiarizerConfig::defaults(), {1.0, 2.0}).refine(rows, ids);
  });
  withIdentity = VBxClustering(OfflineDiarizerConfig::defaults(), std::vector<double>(4, 1.0)).refine(rows, ids);
  EXPECT_NE(log.find("PLDA psi dimension (2) mismatches rho dimension (4); falling back to identity"),
            std::string::npos)
      << log;
  EXPECT_EQ(withWrong.elbos, withIdentity.elbos);
  EXPECT_EQ(withWrong.gamma, withIdentity.gamma);
}

TEST(VBxClusteringTest, EmptyRowsGiveTheEmptyOutput) {
  const VBxClustering vbx(OfflineDiarizerConfig::defaults(), {});
  EXPECT_EQ(vbx.refine({}, {}).numClusters, 0);
  VBxOutput output;
  output.numClusters = 3;
  const std::string log = test_support::captureStderr([&] { output = vbx.refine({{}, {}}, {0, 1}); });
  EXPECT_EQ(output.numClusters, 0);
  EXPECT_TRUE(output.hardClusters.empty());
  EXPECT_NE(log.find("VBx received empty feature vectors"), std::string::npos) << log;
}

TEST(VBxClusteringTest, ConstraintsReclusterOnlyOutsideTheBounds) {
  VBxOutput six;
  six.numClusters = 6;
  six.pi = std::vector<double>(6, 1.0 / 6);
  six.gamma = FlatMatrix<double>(12, 6, 0.0);
  for (std::size_t t = 0; t < 12; ++t) six.gamma(t, t % 6) = 1.0;
  six.hardClusters = {{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}};
  Rows embeddings;
  for (std::size_t t = 0; t < 12; ++t) {
    std::vector<double> row(8, 0.0);
    row[t % 6] = 1.0;
    row[6] = 0.01 * static_cast<double>(t);
    embeddings.push_back(row);
  }
  const VBxOutput adjusted = VBxClustering::applyConstraints(six, embeddings, SpeakerCountConstraints{std::nullopt, 2, 4});
  EXPECT_TRUE(adjusted.wasAdjusted);
  EXPECT_EQ(adjusted.originalClusterCount, 6);
  EXPECT_EQ(adjusted.numClusters, 4);
  EXPECT_EQ(adjusted.centroids.size(), 4u);
  EXPECT_EQ(adjusted.pi, six.pi);
  for (const std::int64_t id : adjusted.hardClusters[0]) EXPECT_LT(id, 4);

  const VBxOutput kept = VBxClustering::applyConstraints(six, embeddings, SpeakerCountConstraints{std::nullopt, 2, 8});
  EXPECT_FALSE(kept.wasAdjusted);
  EXPECT_EQ(kept.hardClusters, six.hardClusters);
  EXPECT_TRUE(kept.centroids.empty());
  EXPECT_FALSE(VBxClustering::applyConstraints(six, embeddings, std::nullopt).wasAdjusted);
}

TEST(VBxClusteringTest, SeparatesTwoGroupsFromOneWarmStartEach) {
  const Rows rows = twoGroups(20, 16, 4);
  std::vector<std::int64_t> ids(40, 0);
  for (std::size_t t = 20; t < 40; ++t) ids[t] = 1;
  OfflineDiarizerConfig config;
  config.clustering.warmStartFa = 0.3;
  config.clustering.warmStartFb = 3.0;
  const VBxOutput output = VBxClustering(config, std::vector<double>(16, 2.0)).refine(rows, ids);
  EXPECT_EQ(output.hardClusters[0], ids);
  EXPECT_EQ(output.assignedClusterCount(), 2);
}

// Our refinement of each of the oracle's problems (vbx_oracle.py): its ELBOs,
// pi and gamma, a line each.
void vbxOracleAnswers(std::istream& in, std::ostream& out) {
  const auto print = [&](const char* name, const std::vector<double>& values) {
    out << name << ' ' << values.size();
    for (const double v : values) out << ' ' << formatDouble(v);
    out << '\n';
  };
  std::int64_t T = 0, D = 0, psiCount = 0, iterations = 0;
  double tolerance = 0, Fa = 0, Fb = 0;
  while (in >> T >> D >> psiCount >> iterations >> tolerance >> Fa >> Fb) {
    std::vector<double> psi(static_cast<std::size_t>(psiCount));
    for (double& v : psi) in >> v;
    Rows rows(static_cast<std::size_t>(T), std::vector<double>(static_cast<std::size_t>(D)));
    for (auto& row : rows) {
      for (double& v : row) in >> v;
    }
    std::vector<std::int64_t> ids(static_cast<std::size_t>(T));
    for (auto& id : ids) in >> id;
    OfflineDiarizerConfig config;
    config.vbx.maxIterations = iterations;
    config.vbx.convergenceTolerance = tolerance;
    config.clustering.warmStartFa = Fa;
    config.clustering.warmStartFb = Fb;
    const VBxOutput output = VBxClustering(config, psi).refine(rows, ids);
    print("elbos", output.elbos);
    print("pi", output.pi);
    print("gamma", output.gamma.values());
  }
  EXPECT_TRUE(in.eof()) << "unreadable problem";
}

// Our refinement against its update equations written out in numpy, on random
// features, warm starts and psi vectors.
TEST(VBxClustering, NumpyOracle) {
  const auto verdict = test_support::process::askPythonOracle(KV_VBX_ORACLE, vbxOracleAnswers);
  EXPECT_EQ(verdict.exitCode, 0) << verdict.output;
}

}  // namespace
}  // namespace kestrelvox
