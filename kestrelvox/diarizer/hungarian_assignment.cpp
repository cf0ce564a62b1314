#include "kestrelvox/diarizer/hungarian_assignment.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace kestrelvox::HungarianAssignment {

// Shortest augmenting paths with row and column potentials, adding rows one
// at a time. Within one row's search the potentials are settled lazily: the
// slack of every column still outside the search tree is kept offset by the
// running sum of the steps (`reached`), so a step costs one pass over those
// columns instead of two over all of them, and the potentials of the
// tree's rows and columns are updated once when the path is found. Integer
// arithmetic makes this exactly the eager form, choices included.
std::vector<int> solve(std::span<const std::int64_t> costSquare, int n) {
  if (n < 0) throw std::invalid_argument("HungarianAssignment.solve: negative dimension");
  const auto size = static_cast<std::size_t>(n);
  if (size != 0 && costSquare.size() / size < size) {
    throw std::invalid_argument("HungarianAssignment.solve: the cost table holds fewer than n x n entries");
  }
  if (n == 0) return {};

  // Index 0 is the virtual column; rows are numbered from 1.
  std::vector<std::int64_t> u(size + 1, 0), v(size + 1, 0), slack(size + 1);
  std::vector<int> p(size + 1, 0), way(size + 1, 0);
  std::vector<int> outside(size);                     // columns not yet in the tree
  std::vector<int> treeColumns;                       // columns in the tree, in the order they joined
  std::vector<std::int64_t> reachedWhenJoined;        // `reached` when each of them joined
  treeColumns.reserve(size + 1);
  reachedWhenJoined.reserve(size + 1);

  for (int i = 1; i <= n; ++i) {
    p[0] = i;
    int j0 = 0;
    std::iota(outside.begin(), outside.end(), 1);
    std::size_t outsideCount = size;
    std::fill(slack.begin(), slack.end(), kInfinity);
    treeColumns.clear();
    reachedWhenJoined.clear();
    std::int64_t reached = 0;

    for (;;) {
      treeColumns.push_back(j0);
      reachedWhenJoined.push_back(reached);
      const int i0 = p[j0];
      const std::int64_t* row = costSquare.data() + static_cast<std::size_t>(i0 - 1) * size;
      const std::int64_t base = reached - u[static_cast<std::size_t>(i0)];
      std::int64_t best = std::numeric_limits<std::int64_t>::max();
      int j1 = 0;
      std::size_t bestAt = 0;
      for (std::size_t k = 0; k < outsideCount; ++k) {
        const auto j = static_cast<std::size_t>(outside[k]);
        const std::int64_t cur = row[j - 1] - v[j] + base;
        if (cur < slack[j]) {
          slack[j] = cur;
          way[j] = j0;
        }
        const std::int64_t s = slack[j];
        if (s < best || (s == best && static_cast<int>(j) < j1)) {
          best = s;
          j1 = static_cast<int>(j);
          bestAt = k;
        }
      }
      reached = best;
      outside[bestAt] = outside[--outsideCount];
      j0 = j1;
      if (p[static_cast<std::size_t>(j0)] == 0) break;
    }

    for (std::size_t t = 0; t < treeColumns.size(); ++t) {
      const auto j = static_cast<std::size_t>(treeColumns[t]);
      const std::int64_t delta = reached - reachedWhenJoined[t];
      u[static_cast<std::size_t>(p[j])] += delta;
      v[j] -= delta;
    }
    do {
      const int j1 = way[static_cast<std::size_t>(j0)];
      p[static_cast<std::size_t>(j0)] = p[static_cast<std::size_t>(j1)];
      j0 = j1;
    } while (j0 != 0);
  }

  std::vector<int> assignment(size, -1);
  for (std::size_t j = 1; j <= size; ++j) {
    if (p[j] != 0) assignment[static_cast<std::size_t>(p[j] - 1)] = static_cast<int>(j - 1);
  }
  return assignment;
}

std::vector<int> maxScoreAssignment(const std::vector<std::vector<double>>& scores) {
  if (scores.empty()) return {};
  const std::size_t rows = scores.size();
  const std::size_t columns = scores[0].size();
  for (const auto& row : scores) {
    if (row.size() != columns) {
      throw std::invalid_argument("HungarianAssignment.maxScoreAssignment: rows of unequal length");
    }
  }
  if (columns == 0) return std::vector<int>(rows, -1);

  bool anyFinite = false;
  double largest = 0;
  double smallest = 0;
  for (const auto& row : scores) {
    for (const double s : row) {
      if (!std::isfinite(s)) continue;
      if (!anyFinite || s > largest) largest = s;
      if (!anyFinite || s < smallest) smallest = s;
      anyFinite = true;
    }
  }
  const double maxScore = anyFinite ? largest : 0.0;
  const double fillerScore = anyFinite ? smallest - 1.0 : -1.0;

  // A score range beyond what the integer solver can hold (even beyond the
  // doubles) is held at +-2^50 before the conversion, which must never see a
  // value outside the integers' range.
  constexpr double kCostLimit = 0x1p50;
  const std::size_t n = std::max(rows, columns);
  std::vector<std::int64_t> cost(n * n, 0);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < columns; ++j) {
      const double s = std::isfinite(scores[i][j]) ? scores[i][j] : fillerScore;
      const double scaled = std::clamp((maxScore - s) * 1'000'000.0, -kCostLimit, kCostLimit);
      cost[i * n + j] = static_cast<std::int64_t>(std::round(scaled));
    }
  }
  const std::vector<int> assignment = solve(cost, static_cast<int>(n));
  std::vector<int> result(rows, -1);
  for (std::size_t i = 0; i < rows; ++i) {
    if (assignment[i] >= 0 && static_cast<std::size_t>(assignment[i]) < columns) result[i] = assignment[i];
  }
  return result;
}

}  // namespace kestrelvox::HungarianAssignment
