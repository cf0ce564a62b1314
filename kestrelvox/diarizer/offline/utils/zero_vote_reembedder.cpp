#include "kestrelvox/diarizer/offline/utils/zero_vote_reembedder.h"

#include <algorithm>
#include <cmath>

namespace kestrelvox::ZeroVoteReembedder {

std::vector<Run> detectRuns(const std::vector<std::int64_t>& speakerCountPerFrame,
                            const FlatMatrix<double>& activationSums, double frameDuration,
                            double minDurationSeconds) {
  if (!(frameDuration > 0)) return {};
  const std::size_t n = std::min(speakerCountPerFrame.size(), activationSums.rows());
  std::vector<Run> runs;
  const auto keep = [&](std::size_t start, std::size_t end) {
    if (minDurationSeconds <= frameDuration * static_cast<double>(end - start)) {
      runs.emplace_back(static_cast<std::int64_t>(start), static_cast<std::int64_t>(end));
    }
  };
  std::optional<std::size_t> open;
  for (std::size_t g = 0; g < n; ++g) {
    const auto row = activationSums.row(g);
    const bool zeroVote =
        speakerCountPerFrame[g] == 1 && std::all_of(row.begin(), row.end(), [](double v) { return v == 0; });
    if (zeroVote && !open) open = g;
    if (!zeroVote && open) {
      keep(*open, g);
      open.reset();
    }
  }
  if (open) keep(*open, n);
  return runs;
}

std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                     const std::vector<std::vector<double>>& centroids) {
  if (embedding.empty() || centroids.empty()) return std::nullopt;
  if (!std::all_of(embedding.begin(), embedding.end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
  double embeddingSquares = 0;
  for (const double v : embedding) embeddingSquares += v * v;
  Assignment result;
  result.cosines.reserve(centroids.size());
  for (std::size_t k = 0; k < centroids.size(); ++k) {
    const auto& centroid = centroids[k];
    if (centroid.size() != embedding.size()) return std::nullopt;
    double dot = 0, squares = 0;
    for (std::size_t d = 0; d < centroid.size(); ++d) {
      dot += embedding[d] * centroid[d];
      squares += centroid[d] * centroid[d];
    }
    const double cosine = dot / std::sqrt(embeddingSquares * squares);
    if (!std::isfinite(cosine)) return std::nullopt;
    result.cosines.push_back(cosine);
    if (cosine > result.cosines[static_cast<std::size_t>(result.index)]) result.index = static_cast<std::int64_t>(k);
  }
  return result;
}

}  // namespace kestrelvox::ZeroVoteReembedder
