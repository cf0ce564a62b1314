#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Where a keyword, given as CTC token ids, occurs in a matrix of per-frame
// natural-log token probabilities, and how well: a CTC forward search in
// which the keyword may begin at any frame at no cost and end at any frame.
namespace kestrelvox {

// Frames of natural-log probabilities (or any real scores), indexed by token id.
using CtcLogProbMatrix = std::vector<std::vector<float>>;

struct CtcDPAlgorithm {
  CtcDPAlgorithm() = delete;

  // An unreachable cell: the most negative finite float (0xff7fffff).
  static constexpr float kUnreachable = std::bit_cast<float>(0xff7fffffu);
  // A predecessor at or below this (0xfeffffff, half the above) counts as
  // unreachable.
  static constexpr float kUnreachableBound = std::bit_cast<float>(0xfeffffffu);

  // A match covering frames startFrame ... endFrame - 1, from the first frame
  // of its first symbol to the last frame of its last symbol.
  struct Hit {
    float score = 0;
    int startFrame = 0;
    int endFrame = 0;
    bool operator==(const Hit&) const = default;
  };

  // Rows r = 0 ... T (row r has consumed frames 0 ... r - 1), columns
  // n = 0 ... N (the first n keyword symbols matched), row-major.
  struct Tables {
    int rows = 0;
    int columns = 0;
    // Best log score; 0 in column 0, kUnreachable where nothing matches.
    std::vector<float> dp;
    // The frame at which that path's keyword began.
    std::vector<int> backtrack;
    // One past the frame of that path's last keyword symbol.
    std::vector<int> lastMatch;

    float dpAt(int row, int column) const { return dp[index(row, column)]; }
    int backtrackAt(int row, int column) const { return backtrack[index(row, column)]; }
    int lastMatchAt(int row, int column) const { return lastMatch[index(row, column)]; }

   private:
    std::size_t index(int row, int column) const {
      return static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(column);
    }
  };

  // Scores of every prefix of the keyword at every row. The id
  // ContextBiasingConstants::wildcardTokenId (-1) matches any frames at no
  // cost. A path's score is the sum of its emissions: its keyword tokens,
  // the blanks inside and after the keyword, nothing for frames before it
  // and nothing for wildcard frames. Two equal tokens in a row need a blank
  // between them, and so do two wildcards. A token id outside a frame makes
  // that state unreachable; a blank id outside a frame makes blank frames
  // free. Needs at least one frame when the keyword is not empty.
  static Tables fillDPTable(std::span<const std::vector<float>> logProbs, std::span<const std::int64_t> keywordTokens,
                            int blankId);

  // The number of ids other than the wildcard.
  static int nonWildcardCount(std::span<const std::int64_t> keywordTokens);

  // Every local maximum at or above `minScore` of the end score divided by
  // the non-wildcard count (or 1 without any), in frame order: a flat top
  // gives its last frame. Without a local maximum, the best end (the first of
  // equals) when it reaches `minScore`. With `mergeOverlap` the hits go
  // through mergeOverlappingHits.
  static std::vector<Hit> ctcWordSpotMultiple(std::span<const std::vector<float>> logProbs,
                                              std::span<const std::int64_t> keywordTokens, float minScore,
                                              bool mergeOverlap, int blankId);

  // Hits sorted by start (stable) and folded: a hit that starts at or before
  // the end of the one before joins it with the larger score, that score's
  // start (the earlier hit's on a tie) and the larger end.
  static std::vector<Hit> mergeOverlappingHits(std::vector<Hit> hits);
};

}  // namespace kestrelvox
