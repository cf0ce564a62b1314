#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrelvox/download/sortformer_config.h"

namespace kestrelvox {

// The log-mel features of a whole 16 kHz recording cut into model chunks
// with left and right context. Counts are in mel frames.
struct SortformerFeatureLoader {
  struct Chunk {
    // Frame-major, melFeatures values per frame.
    std::vector<float> chunkFeatures;
    std::int64_t chunkLength = 0;
    std::int64_t leftOffset = 0;
    std::int64_t rightOffset = 0;
  };

  // Informational: next() alone decides when the chunks end.
  std::int64_t numChunks = 0;
  std::int64_t lc = 0;
  std::int64_t rc = 0;
  std::int64_t chunkLen = 0;
  std::int64_t melFeatures = SortformerConfig::melFeatures;
  std::vector<float> featSeq;
  std::int64_t featLength = 0;
  std::int64_t featSeqLength = 0;
  std::int64_t startFeat = 0;
  std::int64_t endFeat = 0;

  // Analyses the whole recording once (16 kHz, 128 mels, FFT 512, hop 160,
  // symmetric 400-sample window, pre-emphasis 0.97, centre padding). Throws
  // SortformerError::configurationError for unusable sizes.
  SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

  // The next chunk, made only with its whole right context: the first has no
  // left context, every later one lc frames of it. None once no further
  // chunk can be made.
  std::optional<Chunk> next();
};

}  // namespace kestrelvox
