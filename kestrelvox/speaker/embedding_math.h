#pragma once

// Embedding arithmetic shared by the speaker record and the speaker
// utilities; internal to kestrelvox/speaker.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "kestrelvox/speaker/speaker.h"
#include "kestrelvox/speaker/vdsp_operations.h"
#include "platform/dsp/vector_ops.h"

namespace kestrelvox::embedding_math {

// Too weak to record: a sum of squares of at most 0.01, or NaN.
inline bool isNegligible(std::span<const float> embedding) {
  const float squares = platform::dsp::sumOfSquares(embedding.data(), embedding.size());
  return !(squares > 0.01f);
}

// The l2-normalized mean of the embeddings that have as many values as the
// first one (the others are skipped); nothing when there is no embedding or
// the first is empty. `embeddingOf(item)` gives an item's embedding.
template <typename Items, typename EmbeddingOf>
std::optional<std::vector<float>> normalizedMean(const Items& items, EmbeddingOf embeddingOf) {
  if (std::empty(items)) return std::nullopt;
  const std::size_t dimension = embeddingOf(*std::begin(items)).size();
  if (dimension == 0) return std::nullopt;
  std::vector<float> sum(dimension, 0.0f);
  std::size_t included = 0;
  for (const auto& item : items) {
    const std::vector<float>& embedding = embeddingOf(item);
    if (embedding.size() != dimension) continue;
    for (std::size_t i = 0; i < dimension; ++i) sum[i] += embedding[i];
    ++included;
  }
  const float count = static_cast<float>(included);
  for (float& value : sum) value /= count;
  return VDSPOperations::l2Normalize(sum);
}

inline std::optional<std::vector<float>> normalizedMean(const std::vector<RawEmbedding>& history) {
  return normalizedMean(history, [](const RawEmbedding& raw) -> const std::vector<float>& { return raw.embedding(); });
}

// alpha * kept[i] + (1 - alpha) * added[i], l2-normalized. Same lengths.
inline std::vector<float> blend(std::span<const float> kept, std::span<const float> added, float alpha) {
  std::vector<float> mixed(kept.size());
  const float rest = 1.0f - alpha;
  for (std::size_t i = 0; i < kept.size(); ++i) mixed[i] = alpha * kept[i] + rest * added[i];
  return VDSPOperations::l2Normalize(mixed);
}

// Makes room in a full history: removes the entry with the earliest
// timestamp, the first of equals. A history filled in time order loses its
// front entry; one that a merge left newest-first loses its last, so the
// newest embedding is never the one dropped.
inline void dropOldest(std::vector<RawEmbedding>& history) {
  if (history.empty()) return;
  const auto oldest = std::min_element(history.begin(), history.end(), [](const RawEmbedding& a, const RawEmbedding& b) {
    return a.timestamp() < b.timestamp();
  });
  history.erase(oldest);
}

// Newest first by timestamp, equal timestamps in their joined order, at most
// `capacity` entries; a joined list within `capacity` keeps its order.
inline std::vector<RawEmbedding> joinHistories(const std::vector<RawEmbedding>& first,
                                               const std::vector<RawEmbedding>& second, std::size_t capacity) {
  std::vector<RawEmbedding> joined;
  joined.reserve(first.size() + second.size());
  joined.insert(joined.end(), first.begin(), first.end());
  joined.insert(joined.end(), second.begin(), second.end());
  if (joined.size() > capacity) {
    std::stable_sort(joined.begin(), joined.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp() > b.timestamp(); });
    joined.erase(joined.begin() + static_cast<std::ptrdiff_t>(capacity), joined.end());
  }
  return joined;
}

}  // namespace kestrelvox::embedding_math
