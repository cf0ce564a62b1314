#include "kestrelvox/diarizer/offline/clustering/constrained_cluster_assignment.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace kestrelvox {
namespace {

using ConstrainedClusterAssignment::assign;

TEST(ConstrainedClusterAssignmentTest, MatchesEachWindowOneToOne) {
  EXPECT_TRUE(assign(FlatMatrix<double>(), {}).empty());
  // Both prefer cluster 0; the pairing with the larger total wins.
  EXPECT_EQ(assign(FlatMatrix<double>::fromRows({{0.9, 0.8}, {0.95, 0.1}}), {7, 7}), (std::vector<std::int64_t>{1, 0}));
  // Three local speakers, two clusters: one is left without a cluster.
  const auto three = assign(FlatMatrix<double>::fromRows({{0.9, 0.1}, {0.2, 0.8}, {0.5, 0.4}}), {0, 0, 0});
  EXPECT_EQ(three, (std::vector<std::int64_t>{0, 1, -2}));
  // Different windows share clusters freely.
  EXPECT_EQ(assign(FlatMatrix<double>::fromRows({{0.9, 0.1}, {0.8, 0.2}}), {0, 1}), (std::vector<std::int64_t>{0, 0}));
  EXPECT_THROW(assign(FlatMatrix<double>::fromRows({{1.0}}), {0, 1}), std::invalid_argument);
}

TEST(ConstrainedClusterAssignmentTest, RandomWindowsNeverRepeatAClusterAndLeaveOnlySurplusRows) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> score(-1, 1);
  for (int trial = 0; trial < 50; ++trial) {
    const std::size_t clusters = 1 + random() % 4;
    std::vector<std::int64_t> chunks;
    for (int i = 0; i < 30; ++i) chunks.push_back(static_cast<std::int64_t>(random() % 8));
    FlatMatrix<double> scores(chunks.size(), clusters);
    for (double& v : scores.values()) v = score(random);
    const auto result = assign(scores, chunks);
    for (std::int64_t chunk = 0; chunk < 8; ++chunk) {
      std::set<std::int64_t> used;
      std::size_t members = 0, unassigned = 0;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (chunks[i] != chunk) continue;
        ++members;
        if (result[i] == -2) {
          ++unassigned;
        } else {
          EXPECT_TRUE(used.insert(result[i]).second) << "cluster repeated in chunk " << chunk;
        }
      }
      EXPECT_EQ(unassigned, members > clusters ? members - clusters : 0);
    }
  }
}

}  // namespace
}  // namespace kestrelvox
