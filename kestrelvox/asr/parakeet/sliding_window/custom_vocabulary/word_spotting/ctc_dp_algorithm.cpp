#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_dp_algorithm.h"

#include <algorithm>
#include <utility>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/context_biasing_constants.h"

namespace kestrelvox {

namespace {

enum class SymbolKind : unsigned char { blank, token, wildcard };

// One state of the expanded keyword: blank, x1, blank, x2, ..., blank, xN,
// blank. Keyword symbol i (from 1) is state 2i - 1, the blank after it 2i.
struct ExpandedSymbol {
  SymbolKind kind = SymbolKind::blank;
  std::int64_t id = 0;
  // Whether the path may come from state s - 2, passing over the blank.
  bool skipAllowed = false;
};

std::vector<ExpandedSymbol> buildExpandedSequence(std::span<const std::int64_t> keywordTokens) {
  std::vector<ExpandedSymbol> states(2 * keywordTokens.size() + 1);
  for (std::size_t i = 0; i < keywordTokens.size(); ++i) {
    ExpandedSymbol& symbol = states[2 * i + 1];
    const std::int64_t id = keywordTokens[i];
    symbol.kind = id == ContextBiasingConstants::wildcardTokenId ? SymbolKind::wildcard : SymbolKind::token;
    symbol.id = id;
    if (i == 0) continue;
    const ExpandedSymbol& before = states[2 * i - 1];
    symbol.skipAllowed = symbol.kind == SymbolKind::token
                             ? before.kind != SymbolKind::token || before.id != id
                             : before.kind != SymbolKind::wildcard;
  }
  return states;
}

}  // namespace

CtcDPAlgorithm::Tables CtcDPAlgorithm::fillDPTable(std::span<const std::vector<float>> logProbs,
                                                   std::span<const std::int64_t> keywordTokens, int blankId) {
  const int frames = static_cast<int>(logProbs.size());
  const int symbols = static_cast<int>(keywordTokens.size());
  Tables tables;
  tables.rows = frames + 1;
  tables.columns = symbols + 1;
  const std::size_t cells = static_cast<std::size_t>(tables.rows) * static_cast<std::size_t>(tables.columns);
  tables.dp.assign(cells, kUnreachable);
  tables.backtrack.assign(cells, 0);
  tables.lastMatch.assign(cells, 0);
  for (int r = 0; r < tables.rows; ++r) tables.dp[static_cast<std::size_t>(r) * tables.columns] = 0.0f;
  if (symbols == 0) return tables;

  const std::vector<ExpandedSymbol> states = buildExpandedSequence(keywordTokens);
  const auto width = states.size();
  // Each row depends on the one before only: two rows of the state tables
  // (score, start frame, last emission) are enough.
  std::vector<float> score(width, kUnreachable), nextScore(width);
  std::vector<int> start(width, 0), nextStart(width);
  std::vector<int> last(width, 0), nextLast(width);
  score[0] = 0.0f;

  for (int r = 1; r <= frames; ++r) {
    const std::vector<float>& frame = logProbs[static_cast<std::size_t>(r - 1)];
    const auto size = static_cast<std::int64_t>(frame.size());
    const float blankEmission = blankId >= 0 && blankId < size ? frame[static_cast<std::size_t>(blankId)] : 0.0f;
    // Before the keyword every frame is free, so it may begin at any frame.
    nextScore[0] = 0.0f;
    nextStart[0] = r;
    nextLast[0] = 0;
    for (std::size_t s = 1; s < width; ++s) {
      const ExpandedSymbol& symbol = states[s];
      float emission = 0.0f;
      if (symbol.kind == SymbolKind::blank) {
        emission = blankEmission;
      } else if (symbol.kind == SymbolKind::token) {
        emission = symbol.id >= 0 && symbol.id < size ? frame[static_cast<std::size_t>(symbol.id)] : kUnreachable;
      }
      const float stay = score[s];
      const float advance = score[s - 1];
      const float skip = symbol.skipAllowed ? score[s - 2] : kUnreachable;
      // On equal values stay wins over advance and skip, advance over skip.
      std::size_t from = s;
      if (stay < advance) {
        from = advance < skip ? s - 2 : s - 1;
      } else if (stay < skip) {
        from = s - 2;
      }
      const float chosen = score[from];
      if (chosen <= kUnreachableBound) {
        nextScore[s] = kUnreachable;
        nextStart[s] = 0;
        nextLast[s] = 0;
      } else {
        nextScore[s] = emission + chosen;
        nextStart[s] = start[from];
        nextLast[s] = symbol.kind == SymbolKind::blank ? last[from] : r;
      }
    }
    std::swap(score, nextScore);
    std::swap(start, nextStart);
    std::swap(last, nextLast);

    // A prefix of n symbols ends on its last symbol or on the blank after it.
    const std::size_t row = static_cast<std::size_t>(r) * static_cast<std::size_t>(tables.columns);
    for (int n = 1; n <= symbols; ++n) {
      const std::size_t symbolState = 2 * static_cast<std::size_t>(n) - 1;
      const std::size_t taken = score[symbolState] >= score[symbolState + 1] ? symbolState : symbolState + 1;
      tables.dp[row + n] = score[taken];
      tables.backtrack[row + n] = start[taken];
      tables.lastMatch[row + n] = last[taken];
    }
  }
  return tables;
}

int CtcDPAlgorithm::nonWildcardCount(std::span<const std::int64_t> keywordTokens) {
  return static_cast<int>(std::count_if(keywordTokens.begin(), keywordTokens.end(), [](std::int64_t id) {
    return id != ContextBiasingConstants::wildcardTokenId;
  }));
}

std::vector<CtcDPAlgorithm::Hit> CtcDPAlgorithm::ctcWordSpotMultiple(std::span<const std::vector<float>> logProbs,
                                                                     std::span<const std::int64_t> keywordTokens,
                                                                     float minScore, bool mergeOverlap, int blankId) {
  const int frames = static_cast<int>(logProbs.size());
  const int symbols = static_cast<int>(keywordTokens.size());
  if (symbols == 0 || frames == 0 || frames < symbols) return {};
  const Tables tables = fillDPTable(logProbs, keywordTokens, blankId);
  const int count = nonWildcardCount(keywordTokens);
  const float normalizer = count >= 1 ? static_cast<float>(count) : 1.0f;
  const auto normalized = [&](int t) { return tables.dpAt(t, symbols) / normalizer; };

  std::vector<Hit> hits;
  for (int t = symbols; t <= frames; ++t) {
    const float here = normalized(t);
    const float previous = t > symbols ? normalized(t - 1) : kUnreachable;
    const float next = t < frames ? normalized(t + 1) : kUnreachable;
    if (previous <= here && next < here && minScore <= here) {
      hits.push_back({here, tables.backtrackAt(t, symbols), tables.lastMatchAt(t, symbols)});
    }
  }
  if (hits.empty()) {
    int best = symbols;
    for (int t = symbols + 1; t <= frames; ++t) {
      if (normalized(t) > normalized(best)) best = t;
    }
    if (minScore <= normalized(best)) {
      hits.push_back({normalized(best), tables.backtrackAt(best, symbols), tables.lastMatchAt(best, symbols)});
    }
  }
  return mergeOverlap ? mergeOverlappingHits(std::move(hits)) : hits;
}

std::vector<CtcDPAlgorithm::Hit> CtcDPAlgorithm::mergeOverlappingHits(std::vector<Hit> hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.startFrame < b.startFrame; });
  std::vector<Hit> merged;
  merged.reserve(hits.size());
  for (const Hit& hit : hits) {
    if (!merged.empty() && merged.back().endFrame >= hit.startFrame) {
      Hit& previous = merged.back();
      const bool current = hit.score > previous.score;
      previous = {current ? hit.score : previous.score, current ? hit.startFrame : previous.startFrame,
                  std::max(previous.endFrame, hit.endFrame)};
    } else {
      merged.push_back(hit);
    }
  }
  return merged;
}

}  // namespace kestrelvox
