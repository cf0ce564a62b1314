#include "kestrelvox/diarizer/hungarian_assignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kestrelvox/diarizer/diarization_der.h"
#include "test_support/process/process_helpers.h"

namespace kestrelvox {
namespace {

namespace ha = HungarianAssignment;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(HungarianAssignment, MaxScoreCases) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> scores;
    std::vector<int> expected;
  };
  const std::vector<Case> cases{
      {"total 1.6 beats 0.9", {{0.9, 0.1}, {0.8, 0.7}}, {0, 1}},
      {"one row", {{1, 2, 3}}, {2}},
      {"one column", {{1}, {5}, {3}}, {-1, 0, -1}},
      {"NaN loses to every finite score", {{kNaN, 0.5}, {0.2, 0.1}}, {1, 0}},
      {"infinity loses too", {{kInf, 0.5}, {0.2, -kInf}}, {1, 0}},
      {"tie in a row", {{0.3, 0.3}}, {0}},
      {"tie in a column", {{0.3}, {0.3}}, {0, -1}},
      {"all equal", {{1, 1}, {1, 1}}, {0, 1}},
      {"no finite score", {{kNaN, kNaN}, {kNaN, kNaN}}, {0, 1}},
      {"empty", {}, {}},
      {"empty rows", {{}, {}, {}}, {-1, -1, -1}},
      {"closer than a millionth ties", {{0.5, 0.5000004}, {0.5, 0.5}}, {0, 1}},
      // Score ranges far beyond the solver's limit (even beyond the doubles)
      // are held at the cost limit rather than converted out of range.
      {"huge range in a row", {{1e300, -1e300}}, {0}},
      {"huge range in a column", {{-1e300}, {1e300}}, {-1, 0}},
      {"huge range, square", {{-1.7e308, 1.7e308}, {1.7e308, -1.7e308}}, {1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(ha::maxScoreAssignment(c.scores), c.expected) << c.name;
  EXPECT_THROW(ha::maxScoreAssignment({{1, 2}, {3}}), std::invalid_argument);
}

TEST(HungarianAssignment, SolveCases) {
  EXPECT_EQ(ha::solve({}, 0), std::vector<int>{});
  EXPECT_EQ(ha::solve(std::vector<std::int64_t>{7}, 1), std::vector<int>{0});
  EXPECT_EQ(ha::solve(std::vector<std::int64_t>{1, 2, 3, 4}, 2), (std::vector<int>{0, 1}));
  // Total 1 + 2 + 2 = 5 is the least.
  EXPECT_EQ(ha::solve(std::vector<std::int64_t>{4, 1, 3, 2, 0, 5, 3, 2, 2}, 3), (std::vector<int>{1, 0, 2}));
  // Negative costs and a longer table (only the first n x n entries count).
  EXPECT_EQ(ha::solve(std::vector<std::int64_t>{-5, 0, 0, -5, 99}, 2), (std::vector<int>{0, 1}));
  EXPECT_THROW(ha::solve(std::vector<std::int64_t>{1, 2, 3}, 2), std::invalid_argument);
  EXPECT_THROW(ha::solve({}, -1), std::invalid_argument);
}

// Exhaustive check of small tables with many ties (costs 0..2): the total is
// the least, and the answer equals that of a plain eager implementation of
// the same method, so tie-breaking is unchanged by the lazy potentials.
std::vector<int> eagerSolve(const std::vector<std::int64_t>& cost, int n) {
  const std::int64_t inf = ha::kInfinity;
  std::vector<std::int64_t> u(n + 1), v(n + 1);
  std::vector<int> p(n + 1), way(n + 1);
  for (int i = 1; i <= n; ++i) {
    p[0] = i;
    int j0 = 0;
    std::vector<std::int64_t> minv(n + 1, inf);
    std::vector<char> used(n + 1, false);
    do {
      used[j0] = true;
      const int i0 = p[j0];
      std::int64_t delta = inf;
      int j1 = 0;
      for (int j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const std::int64_t cur = cost[(i0 - 1) * n + j - 1] - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (int j = 0; j <= n; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    do {
      const int j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  std::vector<int> result(n, -1);
  for (int j = 1; j <= n; ++j) {
    if (p[j] != 0) result[p[j] - 1] = j - 1;
  }
  return result;
}

TEST(HungarianAssignment, MatchesTheEagerMethodIncludingTies) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 3000; ++trial) {
    const int n = 1 + trial % 7;
    const int spread = trial % 3 == 0 ? 2 : 1000;
    std::uniform_int_distribution<int> value(0, spread);
    std::vector<std::int64_t> cost(static_cast<std::size_t>(n * n));
    for (auto& c : cost) c = value(random) - spread / 2;
    ASSERT_EQ(ha::solve(cost, n), eagerSolve(cost, n)) << "trial " << trial;
  }
}

// Our answers to the oracle's problems (hungarian_oracle.py), one line each.
void answerOracleProblems(std::istream& in, std::ostream& out) {
  const auto printList = [&](const std::vector<int>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) out << (i ? " " : "") << values[i];
    out << '\n';
  };
  const auto readSegments = [&](std::size_t count) {
    std::vector<DERSpeakerSegment> segments(count);
    for (auto& segment : segments) in >> segment.speaker >> segment.start >> segment.end;
    return segments;
  };
  std::string command;
  while (in >> command) {
    if (command == "solve") {
      int n = 0;
      in >> n;
      std::vector<std::int64_t> cost(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
      for (auto& c : cost) in >> c;
      printList(ha::solve(cost, n));
    } else if (command == "max") {
      std::size_t rows = 0, columns = 0;
      in >> rows >> columns;
      std::vector<std::vector<double>> scores(rows, std::vector<double>(columns));
      for (auto& row : scores) {
        for (double& score : row) in >> score;
      }
      printList(ha::maxScoreAssignment(scores));
    } else if (command == "der") {
      double step = 0, collar = 0;
      std::size_t refCount = 0, hypCount = 0;
      in >> step >> collar >> refCount >> hypCount;
      const auto ref = readSegments(refCount);
      const auto hyp = readSegments(hypCount);
      const DERResult result = DiarizationDER::compute(ref, hyp, step, collar);
      out << result.mapping.size();
      for (const auto& [h, r] : result.mapping) out << ' ' << h << ' ' << r;
      out << '\n';
    } else {
      ADD_FAILURE() << "unknown oracle problem " << command;
      break;
    }
  }
}

// Our assignments and the DER mapping against scipy's linear_sum_assignment
// on random tables: the oracle writes the problems, we answer them and the
// oracle checks the answers.
TEST(HungarianAssignment, ScipyOracle) {
  const auto verdict = test_support::process::askPythonOracle(KV_HUNGARIAN_ORACLE, answerOracleProblems);
  EXPECT_EQ(verdict.exitCode, 0) << verdict.output;
}

}  // namespace
}  // namespace kestrelvox
