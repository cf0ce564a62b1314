#pragma once

#include <cstdint>
#include <span>
#include <vector>

// The linear assignment problem: rows paired with columns one to one for the
// smallest total cost or the largest total score.
namespace kestrelvox::HungarianAssignment {

// The solver's infinity, 2^61 - 1. Costs and the potentials built from them
// must stay far below it.
inline constexpr std::int64_t kInfinity = (std::int64_t{1} << 61) - 1;

// For each of the `n` rows of the row-major n x n table `costSquare`, the
// column it gets in an assignment of least total cost. Rows are added in
// order and, among columns that reach the same reduced cost, the
// lowest-numbered one is taken, so ties always resolve the same way.
// O(n^3) time, O(n) memory beyond the table. Throws std::invalid_argument
// when `n` is negative or the table holds fewer than n x n entries.
std::vector<int> solve(std::span<const std::int64_t> costSquare, int n);

// For each row of the rectangular table `scores`, the column it gets in an
// assignment of largest total score, or -1 when it gets none. Scores are
// compared in steps of one millionth; infinities and NaN lose to every
// finite score. Throws std::invalid_argument for rows of unequal length.
std::vector<int> maxScoreAssignment(const std::vector<std::vector<double>>& scores);

}  // namespace kestrelvox::HungarianAssignment
