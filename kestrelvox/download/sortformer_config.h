#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "kestrelvox/download/model_names.h"

namespace kestrelvox {

namespace detail {
// Sums and products of sizes that nothing validates yet saturate instead of
// overflowing; the streaming code refuses the saturated values where it first
// uses them.
constexpr std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}
constexpr std::int64_t saturatingMul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}
}  // namespace detail

// The geometry of one Sortformer model (slots, embedding width,
// subsampling), its streaming sizes (chunk, contexts, FIFO, speaker cache
// and its update period, all in 80 ms model frames), the tuning of the
// speaker-cache compression and the mel front end's constants.
//
// A default-constructed value is the default preset (fastV2_1). The
// all-argument constructor normalises the sizes it is given; nothing else is
// validated here.
struct SortformerConfig {
  static constexpr std::int64_t numSpeakers = 4;
  static constexpr std::int64_t preEncoderDims = 512;
  static constexpr std::int64_t subsamplingFactor = 8;
  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t melWindow = 400;
  static constexpr std::int64_t melStride = 160;
  static constexpr std::int64_t melFeatures = 128;
  // Marks an unfilled slot of the cache's top-k selection.
  static constexpr std::int64_t maxIndex = 99999;

  ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
  std::int64_t chunkLen = 6;
  std::int64_t chunkLeftContext = 1;
  std::int64_t chunkRightContext = 7;
  std::int64_t fifoLen = 40;
  std::int64_t spkcacheLen = 188;
  std::int64_t spkcacheUpdatePeriod = 31;
  std::int64_t spkcacheSilFramesPerSpk = 3;
  // A diagnostic line on standard output after whole-recording runs.
  bool debugMode = false;
  // Cache update: a frame is silence when its probabilities sum below this.
  float silenceThreshold = 0.2f;
  // Cache compression tuning.
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;

  constexpr SortformerConfig() = default;
  // chunkLen becomes at least 1, spkcacheLen at least
  // (spkcacheSilFramesPerSpk + 1) × 4, and spkcacheUpdatePeriod is brought
  // into [chunkLen, fifoLen + chunkLen].
  constexpr SortformerConfig(std::optional<ModelNames::Sortformer::Variant> modelVariant,
                             ModelNames::Sortformer::ModelPrecision precision, std::int64_t chunkLen,
                             std::int64_t chunkLeftContext, std::int64_t chunkRightContext, std::int64_t fifoLen,
                             std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
                             std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold,
                             float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                             float minPosScoresRate, bool debugMode)
      : precision(precision),
        chunkLen(std::max<std::int64_t>(chunkLen, 1)),
        chunkLeftContext(chunkLeftContext),
        chunkRightContext(chunkRightContext),
        fifoLen(fifoLen),
        spkcacheLen(std::max(spkcacheLen, detail::saturatingMul(
                                              detail::saturatingAdd(spkcacheSilFramesPerSpk, 1), 4))),
        spkcacheUpdatePeriod(std::max(this->chunkLen, std::min(spkcacheUpdatePeriod,
                                                                detail::saturatingAdd(fifoLen, this->chunkLen)))),
        spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk),
        debugMode(debugMode),
        silenceThreshold(silenceThreshold),
        predScoreThreshold(predScoreThreshold),
        scoresBoostLatest(scoresBoostLatest),
        strongBoostRate(strongBoostRate),
        weakBoostRate(weakBoostRate),
        minPosScoresRate(minPosScoresRate),
        modelVariant_(modelVariant) {}

  // The model variant this configuration belongs to; none for one that
  // matches no published model. Set only by the constructor.
  constexpr std::optional<ModelNames::Sortformer::Variant> modelVariant() const { return modelVariant_; }

  // 8 × 160 / 16000 in 32-bit floats: 0.08 s.
  constexpr float frameDurationSeconds() const {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
  }
  // Mel frames of one full model input chunk (112 for the default preset).
  constexpr std::int64_t chunkMelFrames() const {
    return detail::saturatingMul(
        detail::saturatingAdd(detail::saturatingAdd(chunkLen, chunkLeftContext), chunkRightContext),
        subsamplingFactor);
  }
  // Mel frames of a chunk's own part (48).
  constexpr std::int64_t coreFrames() const { return detail::saturatingMul(subsamplingFactor, chunkLen); }

  // Whether the two fix the same model input shapes: equal chunkMelFrames,
  // fifoLen and spkcacheLen.
  constexpr bool isCompatible(const SortformerConfig& other) const {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen &&
           spkcacheLen == other.spkcacheLen;
  }

  // The default preset, equal field for field to fastV2_1.
  static constexpr SortformerConfig defaults() { return SortformerConfig(); }
  static const SortformerConfig fastV2;
  static const SortformerConfig fastV2_1;
  static const SortformerConfig balancedV2;
  static const SortformerConfig balancedV2_1;
  static const SortformerConfig highContextV2;
  static const SortformerConfig highContextV2_1;
  static const SortformerConfig efficientV2_1;

  bool operator==(const SortformerConfig&) const = default;

 private:
  std::optional<ModelNames::Sortformer::Variant> modelVariant_ = ModelNames::Sortformer::Variant::fastV2_1;
};

namespace detail {
constexpr SortformerConfig sortformerPreset(ModelNames::Sortformer::Variant variant, std::int64_t chunkLen,
                                            std::int64_t chunkRightContext, std::int64_t fifoLen,
                                            std::int64_t spkcacheUpdatePeriod) {
  return SortformerConfig(variant, ModelNames::Sortformer::ModelPrecision::fp16, chunkLen, 1, chunkRightContext,
                          fifoLen, 188, spkcacheUpdatePeriod, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
}
}  // namespace detail

inline constexpr SortformerConfig SortformerConfig::fastV2 =
    detail::sortformerPreset(ModelNames::Sortformer::Variant::fastV2, 6, 7, 40, 31);
inline constexpr SortformerConfig SortformerConfig::fastV2_1 =
    detail::sortformerPreset(ModelNames::Sortformer::Variant::fastV2_1, 6, 7, 40, 31);
inline constexpr SortformerConfig SortformerConfig::balancedV2 =
    detail::sortformerPreset(ModelNames::Sortformer::Variant::balancedV2, 6, 7, 188, 144);
inline constexpr SortformerConfig SortformerConfig::balancedV2_1 =
    detail::sortformerPreset(ModelNames::Sortformer::Variant::balancedV2_1, 6, 7, 188, 144);
inline constexpr SortformerConfig SortformerConfig::highContextV2 =
    detail::sortformerPreset(ModelNames::Sortformer::Variant::highContextV2, 340, 40, 40, 340);
inline constexpr SortformerConfig SortformerConfig::highContextV2_1 =
    detail::sortformerPreset(ModelNames::Sortformer::Variant::highContextV2_1, 340, 40, 40, 340);
inline constexpr SortformerConfig SortformerConfig::efficientV2_1 =
    detail::sortformerPreset(ModelNames::Sortformer::Variant::efficientV2_1, 25, 7, 40, 31);

}  // namespace kestrelvox
