#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrelvox/download/sortformer_config.h"

namespace kestrelvox {

// Throws SortformerError::configurationError naming the first size of
// `config` that the streaming code cannot use: a negative context, FIFO or
// silence-slot count, or sizes whose buffers would overflow 64 bits.
void validateSortformerSizes(const SortformerConfig& config);

// What the streaming model carries from one chunk to the next. Matrices are
// flat and row-major, one row per model frame.
struct SortformerStreamingState {
  // spkcacheLength rows of preEncoderDims values.
  std::vector<float> spkcache;
  std::int64_t spkcacheLength = 0;
  // spkcacheLength rows of numSpeakers values; none until the cache is first
  // compressed.
  std::optional<std::vector<float>> spkcachePreds;
  // fifoLength rows of preEncoderDims values: the most recent chunk frames.
  std::vector<float> fifo;
  std::int64_t fifoLength = 0;
  std::optional<std::vector<float>> fifoPreds;
  // Running mean of the embeddings of silent frames that left the FIFO.
  std::vector<float> meanSilenceEmbedding;
  std::int64_t silenceFrameCount = 0;

  SortformerStreamingState() = default;
  // The empty state, with room reserved for the largest sizes the update
  // reaches. Throws SortformerError::configurationError for unusable sizes.
  explicit SortformerStreamingState(const SortformerConfig& config);

  // Releases all storage; the state is rebuilt before it is used again.
  void cleanup();
};

// What one speaker-cache update returns: the predictions of the chunk's own
// frames and of its right context, frame-major.
struct StreamingUpdateResult {
  std::vector<float> confirmed;
  std::vector<float> tentative;
  std::int64_t numSpeakers = SortformerConfig::numSpeakers;

  std::int64_t confirmedFrameCount() const {
    return numSpeakers > 0 ? static_cast<std::int64_t>(confirmed.size()) / numSpeakers : 0;
  }
  std::int64_t tentativeFrameCount() const {
    return numSpeakers > 0 ? static_cast<std::int64_t>(tentative.size()) / numSpeakers : 0;
  }
};

}  // namespace kestrelvox
