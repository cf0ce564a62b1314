#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_dp_algorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kestrelvox {
namespace {

using Hit = CtcDPAlgorithm::Hit;
using Tokens = std::vector<std::int64_t>;
constexpr std::int64_t W = -1;  // the wildcard

std::string describe(const Tokens& tokens) {
  std::string text = "[";
  for (std::size_t i = 0; i < tokens.size(); ++i) text += (i ? ", " : "") + std::to_string(tokens[i]);
  return text + "]";
}

// The best alignments of a keyword ending at row `t`, enumerated segment by
// segment: the keyword starts at a free frame b, each symbol holds for at
// least one frame, blank runs sit between symbols (at least one frame
// between two equal tokens or two wildcards) and after the last one, and
// the score adds the token, wildcard (0) and blank emissions of the frames
// from b to t - 1.
struct Alignment {
  double score = -INFINITY;
  int start = 0;
  int lastMatch = 0;
};

struct OracleBest {
  Alignment best;
  // The best score of an alignment whose (start, lastMatch) differs from best's.
  double runnerUp = -INFINITY;
};

void consider(OracleBest& oracle, const Alignment& candidate) {
  const bool sameSpan = candidate.start == oracle.best.start && candidate.lastMatch == oracle.best.lastMatch;
  if (candidate.score > oracle.best.score) {
    if (!sameSpan) oracle.runnerUp = std::max(oracle.runnerUp, oracle.best.score);
    oracle.best = candidate;
  } else if (!sameSpan) {
    oracle.runnerUp = std::max(oracle.runnerUp, candidate.score);
  }
}

OracleBest bruteForce(const CtcLogProbMatrix& frames, const Tokens& keyword, int blankId, int endRow) {
  const auto emission = [&](int frame, std::int64_t id) -> double {
    if (id == W) return 0.0;
    return frames[static_cast<std::size_t>(frame)][static_cast<std::size_t>(id)];
  };
  const auto blank = [&](int frame) -> double {
    const auto& values = frames[static_cast<std::size_t>(frame)];
    return blankId >= 0 && blankId < static_cast<int>(values.size()) ? values[static_cast<std::size_t>(blankId)] : 0.0;
  };
  OracleBest oracle;
  const int n = static_cast<int>(keyword.size());
  // Places symbol i from `frame` on; `score` so far.
  std::function<void(int, int, int, double)> place = [&](int i, int frame, int start, double score) {
    for (int length = 1; frame + length <= endRow; ++length) {
      double withSymbol = score;
      for (int f = frame; f < frame + length; ++f) withSymbol += emission(f, keyword[static_cast<std::size_t>(i)]);
      const int after = frame + length;
      if (i == n - 1) {
        // The rest of the rows are the trailing blank.
        double total = withSymbol;
        for (int f = after; f < endRow; ++f) total += blank(f);
        consider(oracle, {total, start, after});
        continue;
      }
      const std::int64_t here = keyword[static_cast<std::size_t>(i)];
      const std::int64_t next = keyword[static_cast<std::size_t>(i + 1)];
      const int minGap = here == next ? 1 : 0;  // equal tokens, or two wildcards
      double withGap = withSymbol;
      for (int gap = 0; after + gap < endRow; ++gap) {
        if (gap > 0) withGap += blank(after + gap - 1);
        if (gap >= minGap) place(i + 1, after + gap, start, withGap);
      }
    }
  };
  for (int start = 0; start < endRow; ++start) place(0, start, start, 0.0);
  return oracle;
}

TEST(CtcDPAlgorithm, AgreesWithEveryAlignmentEnumerated) {
  std::mt19937 random(20240611);
  std::uniform_real_distribution<float> logProb(-6.0f, 0.0f);
  std::uniform_int_distribution<int> frameCount(1, 7);
  std::uniform_int_distribution<int> keywordLength(1, 3);
  // Tokens 0 to 3 (repeats likely), the wildcard now and then.
  std::uniform_int_distribution<int> symbol(-1, 3);
  int uniqueChecked = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const int frames = frameCount(random);
    const int length = keywordLength(random);
    // Blank id 4 is in every frame; 9 in none, which makes blanks free.
    const int blankId = trial % 5 == 0 ? 9 : 4;
    CtcLogProbMatrix matrix(static_cast<std::size_t>(frames), std::vector<float>(5));
    for (auto& frame : matrix) {
      for (float& value : frame) value = logProb(random);
    }
    Tokens keyword;
    for (int i = 0; i < length; ++i) keyword.push_back(symbol(random));

    const CtcDPAlgorithm::Tables tables = CtcDPAlgorithm::fillDPTable(matrix, keyword, blankId);
    ASSERT_EQ(tables.rows, frames + 1);
    ASSERT_EQ(tables.columns, length + 1);
    for (int n = 1; n <= length; ++n) {
      const Tokens prefix(keyword.begin(), keyword.begin() + n);
      for (int t = 0; t <= frames; ++t) {
        const std::string where = describe(prefix) + " in " + std::to_string(frames) + " frames, row " +
                                  std::to_string(t) + ", blank " + std::to_string(blankId) + ", trial " +
                                  std::to_string(trial);
        EXPECT_EQ(tables.dpAt(t, 0), 0.0f) << where;
        const OracleBest oracle = bruteForce(matrix, prefix, blankId, t);
        if (oracle.best.score == -INFINITY) {
          EXPECT_EQ(tables.dpAt(t, n), CtcDPAlgorithm::kUnreachable) << where;
          continue;
        }
        EXPECT_NEAR(tables.dpAt(t, n), oracle.best.score, 1e-4) << where;
        if (oracle.runnerUp < oracle.best.score - 1e-3) {
          ++uniqueChecked;
          EXPECT_EQ(tables.backtrackAt(t, n), oracle.best.start) << where;
          EXPECT_EQ(tables.lastMatchAt(t, n), oracle.best.lastMatch) << where;
        }
      }
    }
  }
  EXPECT_GT(uniqueChecked, 500) << "too few cases with a single best alignment to check the frames";
}

// Frames of `values` (token id -> log-probability) over `size` ids, the rest at `floor`.
CtcLogProbMatrix framesOf(std::initializer_list<std::vector<std::pair<int, float>>> frames, int size = 3,
                          float floor = -10.0f) {
  CtcLogProbMatrix matrix;
  for (const auto& values : frames) {
    std::vector<float> frame(static_cast<std::size_t>(size), floor);
    for (const auto& [id, value] : values) frame[static_cast<std::size_t>(id)] = value;
    matrix.push_back(frame);
  }
  return matrix;
}

TEST(CtcDPAlgorithm, EdgeCases) {
  // Tokens 0 and 1, blank 2.
  const CtcLogProbMatrix two = framesOf({{{0, 0.0f}}, {{1, 0.0f}}});
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(two, Tokens{}, -100.0f, false, 2).empty());
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(CtcLogProbMatrix{}, Tokens{0}, -100.0f, false, 2).empty());
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(two, Tokens{0, 1, 0}, -100.0f, false, 2).empty());
  // A keyword that starts at the first frame and ends in the last.
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(two, Tokens{0, 1}, -100.0f, false, 2), (std::vector<Hit>{{0, 0, 2}}));

  // Two equal tokens need a blank between them: unreachable in two frames,
  // a sentinel below any usual threshold.
  const CtcLogProbMatrix sevens = framesOf({{{1, 0.0f}}, {{1, 0.0f}}});
  EXPECT_EQ(CtcDPAlgorithm::fillDPTable(sevens, Tokens{1, 1}, 2).dpAt(2, 2), CtcDPAlgorithm::kUnreachable);
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(sevens, Tokens{1, 1}, -1000.0f, false, 2).empty());
  const CtcLogProbMatrix withBlank = framesOf({{{1, 0.0f}}, {{2, -1.0f}}, {{1, 0.0f}}});
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(withBlank, Tokens{1, 1}, -1000.0f, false, 2),
            (std::vector<Hit>{{-0.5f, 0, 3}}));
  // A token id no frame holds makes its states unreachable.
  EXPECT_EQ(CtcDPAlgorithm::fillDPTable(two, Tokens{7}, 2).dpAt(2, 1), CtcDPAlgorithm::kUnreachable);

  // Equal best scores at rows 1 and 2 (the trailing blank costs nothing):
  // the hit is at row 2 only, and it ends where the keyword's symbol ends.
  const CtcLogProbMatrix plateau = framesOf({{{1, 0.0f}}, {{2, 0.0f}}, {{2, -5.0f}}});
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(plateau, Tokens{1}, -100.0f, false, 2),
            (std::vector<Hit>{{0.0f, 0, 1}}));

  // One wildcard scores 0 at every end: the last row is the only local
  // maximum, (0, 0, T).
  const CtcLogProbMatrix four = framesOf({{{2, -1.0f}}, {{2, -1.0f}}, {{2, -1.0f}}, {{2, -1.0f}}});
  EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount(Tokens{W, 3, W}), 1);
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(four, Tokens{W}, -100.0f, false, 2), (std::vector<Hit>{{0, 0, 4}}));
  // Two wildcards need a blank frame between them, which they pay for.
  EXPECT_EQ(CtcDPAlgorithm::fillDPTable(four, Tokens{W, W}, 2).dpAt(2, 2), CtcDPAlgorithm::kUnreachable);
  EXPECT_EQ(CtcDPAlgorithm::fillDPTable(four, Tokens{W, W}, 2).dpAt(3, 2), -1.0f);

  // Two peaks of one keyword whose matches touch: merged when asked.
  const CtcLogProbMatrix peaks = framesOf({{{0, 0.0f}}, {{1, 0.0f}}, {{0, -2.0f}}, {{1, 0.0f}}});
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(peaks, Tokens{0, 1}, -100.0f, false, 2),
            (std::vector<Hit>{{0.0f, 0, 2}, {-1.0f, 2, 4}}));
  EXPECT_EQ(CtcDPAlgorithm::ctcWordSpotMultiple(peaks, Tokens{0, 1}, -100.0f, true, 2), (std::vector<Hit>{{0, 0, 4}}));
  // Below the threshold: the best end does not count either.
  EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(peaks, Tokens{0, 1}, 0.5f, true, 2).empty());
}

TEST(CtcDPAlgorithm, MergingOverlappingHits) {
  struct Case {
    std::vector<Hit> hits;
    std::vector<Hit> merged;
  } cases[] = {
      {{{-3.0f, 10, 20}, {-2.5f, 18, 30}}, {{-2.5f, 18, 30}}},
      {{{-2.0f, 10, 20}, {-2.5f, 18, 30}}, {{-2.0f, 10, 30}}},
      {{{-2.0f, 10, 20}, {-2.0f, 20, 30}}, {{-2.0f, 10, 30}}},  // they only touch
      {{{-2.0f, 10, 20}, {-1.0f, 21, 30}}, {{-2.0f, 10, 20}, {-1.0f, 21, 30}}},
      // Sorted by start first.
      {{{-1.0f, 40, 50}, {-4.0f, 5, 8}, {-3.0f, 6, 9}}, {{-3.0f, 6, 9}, {-1.0f, 40, 50}}},
  };
  for (const Case& c : cases) EXPECT_EQ(CtcDPAlgorithm::mergeOverlappingHits(c.hits), c.merged);
}

}  // namespace
}  // namespace kestrelvox
