#include "kestrelvox/tts/g2p/greedy_step.h"

#include <limits>

namespace kestrelvox {

std::optional<std::int64_t> greedyChoice(const platform::ml::MultiArray& logits, std::int64_t positions) {
  if (!logits || positions < 1) return std::nullopt;
  const platform::ml::Shape& shape = logits.shape();
  if (shape.size() != 3 || shape[0] < 1 || shape[1] < positions) return std::nullopt;
  const std::int64_t vocabulary = shape[2];
  std::int64_t best = 0;
  double bestScore = -std::numeric_limits<double>::infinity();
  for (std::int64_t v = 0; v < vocabulary; ++v) {
    const double score = logits.value({0, positions - 1, v});
    if (score > bestScore) {
      bestScore = score;
      best = v;
    }
  }
  return best;
}

}  // namespace kestrelvox
