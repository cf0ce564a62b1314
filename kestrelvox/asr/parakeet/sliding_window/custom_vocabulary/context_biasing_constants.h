#pragma once

#include <cstdint>

namespace kestrelvox {

// The fixed numbers of context biasing (bringing custom-vocabulary terms into
// a transcript): vocabulary threshold defaults, the keyword spotter's score
// limits, the rescorer's similarity rules, the vocabulary-size tiers and five
// tuning values that the environment can override. A namespace only.
struct ContextBiasingConstants {
  ContextBiasingConstants() = delete;

  // The pair of values that depends on how many terms a vocabulary has.
  struct VocabSizeConfig {
    float minSimilarity = 0;
    float cbw = 0;
    bool operator==(const VocabSizeConfig&) const = default;
  };

  // A token id that the keyword dynamic programme matches against any token.
  static constexpr int wildcardTokenId = -1;
  // Blank id of the auxiliary CTC vocabulary for spotter creators that do not
  // take it from the loaded vocabulary.
  static constexpr int defaultBlankId = 1024;
  static constexpr float defaultMinSpotterScore = -15.0f;
  static constexpr float defaultMinVocabCtcScore = -12.0f;
  static constexpr float ctcTemperature = 1.0f;
  static constexpr float blankBias = 0.0f;
  // Equal to the similarity of the smallest size tier.
  static constexpr float minSimilarityFloor = 0.5f;
  static constexpr float defaultMinSimilarity = 0.52f;
  static constexpr float defaultMinCombinedConfidence = 0.54f;
  static constexpr float lengthRatioThreshold = 0.75f;
  static constexpr float shortWordSimilarity = 0.8f;
  // The longest word, in characters, that counts as short.
  static constexpr int shortWordMaxLength = 4;
  static constexpr float stopwordSpanSimilarity = 0.85f;
  static constexpr float defaultCbw = 3.0f;
  static constexpr float defaultAlpha = 0.5f;
  static constexpr double defaultMarginSeconds = 0.1;
  // Largest vocabulary of the smallest size tier, and of the middle one.
  static constexpr int largeVocabThreshold = 10;
  static constexpr int extraLargeVocabThreshold = 100;
  // Tokens up to which the spotter's threshold is not relaxed, and the
  // relaxation for each token beyond them.
  static constexpr int baselineTokenCountForThreshold = 3;
  static constexpr float thresholdRelaxationPerToken = 1.0f;
  static constexpr int defaultReferenceTokenCount = 3;
  static constexpr bool defaultUseAdaptiveThresholds = true;
  static constexpr bool useBkTree = false;
  static constexpr int bkTreeMaxDistance = 3;

  // Tuning values: each call reads the environment afresh (environment_values.h
  // gives the reading rules); unset or unreadable values give the default.
  // "KESTREL_CBW_TAPER_PIVOT", default 1 (no term is tapered).
  static std::int64_t defaultShortTermCbwTaperPivot();
  // "KESTREL_CBW_TAPER_EXP", default 2.0.
  static float defaultShortTermCbwTaperExponent();
  // "KESTREL_SPOTTER_MIN_SIM", default 0.0.
  static float defaultSpotterRescueMinSimilarity();
  // "KESTREL_SPOTTER_MIN_SIM_MULTI", default 0.0.
  static float defaultSpotterRescueMultiWordMinSimilarity();
  // "KESTREL_SPOTTER_RESCUE", default true.
  static bool defaultSpotterRescueEnabled();

  // The size tier of a vocabulary of `vocabSize` terms; each bound belongs to
  // the lower tier, and zero or negative sizes fall in the smallest.
  static VocabSizeConfig rescorerConfig(std::int64_t vocabSize);
};

}  // namespace kestrelvox
