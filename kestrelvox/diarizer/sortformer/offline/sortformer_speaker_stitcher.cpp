#include "kestrelvox/diarizer/sortformer/offline/sortformer_speaker_stitcher.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

namespace kestrelvox {

namespace {

// Visits every ordering of `p` by recursive swapping: at each position first
// the array as it is, then each later element swapped in.
template <typename Visit>
void permute(std::vector<std::int64_t>& p, std::size_t depth, Visit& visit) {
  if (depth == p.size()) {
    visit(p);
    return;
  }
  permute(p, depth + 1, visit);
  for (std::size_t k = depth + 1; k < p.size(); ++k) {
    std::swap(p[depth], p[k]);
    permute(p, depth + 1, visit);
    std::swap(p[depth], p[k]);
  }
}

}  // namespace

std::vector<std::int64_t> SortformerSpeakerStitcher::alignment(std::span<const float> global,
                                                               std::span<const float> window, std::int64_t frames,
                                                               std::int64_t numSpeakers) {
  const std::int64_t S = std::max<std::int64_t>(numSpeakers, 0);
  std::vector<std::int64_t> identity(static_cast<std::size_t>(S));
  std::iota(identity.begin(), identity.end(), 0);
  if (frames <= 0 || S == 0) return identity;
  const auto needed = static_cast<std::size_t>(frames) * static_cast<std::size_t>(S);
  if (global.size() < needed || window.size() < needed) return identity;

  // agreement[i][j]: frame-wise dot product of global slot i and window slot j.
  std::vector<float> agreement(static_cast<std::size_t>(S * S), 0.0f);
  for (std::int64_t t = 0; t < frames; ++t) {
    const float* g = global.data() + t * S;
    const float* w = window.data() + t * S;
    for (std::int64_t i = 0; i < S; ++i) {
      if (g[i] == 0.0f) continue;
      float* row = agreement.data() + i * S;
      for (std::int64_t j = 0; j < S; ++j) row[j] += g[i] * w[j];
    }
  }

  std::vector<std::int64_t> best = identity;
  float bestScore = std::numeric_limits<float>::lowest();
  std::vector<std::int64_t> p = identity;
  auto visit = [&](const std::vector<std::int64_t>& candidate) {
    float score = 0;
    for (std::int64_t i = 0; i < S; ++i) score += agreement[static_cast<std::size_t>(i * S + candidate[i])];
    if (score > bestScore) {
      bestScore = score;
      best = candidate;
    }
  };
  permute(p, 0, visit);

  std::vector<std::int64_t> map(static_cast<std::size_t>(S));
  for (std::int64_t i = 0; i < S; ++i) map[static_cast<std::size_t>(best[static_cast<std::size_t>(i)])] = i;
  return map;
}

}  // namespace kestrelvox
