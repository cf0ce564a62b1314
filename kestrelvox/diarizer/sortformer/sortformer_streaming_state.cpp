#include "kestrelvox/diarizer/sortformer/sortformer_streaming_state.h"

#include <limits>
#include <string>

#include "kestrelvox/diarizer/sortformer/sortformer_error.h"

namespace kestrelvox {

namespace {

void refuse(const char* field, std::int64_t value, const char* why) {
  throw SortformerError::configurationError(std::string(field) + " " + std::to_string(value) + " " + why);
}

// a × b (+ c) without overflow.
bool fits(std::int64_t a, std::int64_t b, std::int64_t add = 0) {
  std::int64_t product = 0;
  std::int64_t sum = 0;
  return !__builtin_add_overflow(a, add, &sum) && !__builtin_mul_overflow(sum, b, &product);
}

}  // namespace

void validateSortformerSizes(const SortformerConfig& config) {
  const auto nonNegative = [](const char* field, std::int64_t value) {
    if (value < 0) refuse(field, value, "is negative");
  };
  nonNegative("chunkLeftContext", config.chunkLeftContext);
  nonNegative("chunkRightContext", config.chunkRightContext);
  nonNegative("fifoLen", config.fifoLen);
  nonNegative("spkcacheSilFramesPerSpk", config.spkcacheSilFramesPerSpk);
  const std::int64_t large = std::numeric_limits<std::int64_t>::max();
  const std::int64_t D = SortformerConfig::preEncoderDims;
  const std::int64_t k = SortformerConfig::subsamplingFactor;
  const std::int64_t F = SortformerConfig::melFeatures;
  // The largest buffers: a whole chunk of mel values, the cache before its
  // compression (with the silence placeholders), the FIFO before a pop.
  if (!fits(config.chunkLen, k * F) || config.chunkMelFrames() == large || !fits(config.chunkMelFrames(), F)) {
    refuse("chunkLen", config.chunkLen, "makes a chunk too large");
  }
  if (!fits(config.spkcacheLen, D, config.spkcacheUpdatePeriod) ||
      !fits(config.spkcacheLen + config.spkcacheUpdatePeriod, SortformerConfig::numSpeakers,
            config.spkcacheSilFramesPerSpk)) {
    refuse("spkcacheLen", config.spkcacheLen, "is too large");
  }
  if (!fits(config.fifoLen, D, config.chunkLen)) refuse("fifoLen", config.fifoLen, "is too large");
}

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config) {
  validateSortformerSizes(config);
  const auto D = static_cast<std::size_t>(SortformerConfig::preEncoderDims);
  spkcache.reserve(static_cast<std::size_t>(config.spkcacheLen + config.spkcacheUpdatePeriod) * D);
  fifo.reserve(static_cast<std::size_t>(config.fifoLen + config.chunkLen) * D);
  meanSilenceEmbedding.assign(D, 0.0f);
}

void SortformerStreamingState::cleanup() {
  spkcache = {};
  spkcacheLength = 0;
  spkcachePreds.reset();
  fifo = {};
  fifoLength = 0;
  fifoPreds.reset();
  meanSilenceEmbedding = {};
  silenceFrameCount = 0;
}

}  // namespace kestrelvox
