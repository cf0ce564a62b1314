#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/context_biasing_constants.h"

#include "kestrelvox/shared/base/environment_values.h"

namespace kestrelvox {

std::int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot() {
  return environmentInteger("KESTREL_CBW_TAPER_PIVOT").value_or(1);
}

float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
  return environmentFloat("KESTREL_CBW_TAPER_EXP").value_or(2.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() {
  return environmentFloat("KESTREL_SPOTTER_MIN_SIM").value_or(0.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
  return environmentFloat("KESTREL_SPOTTER_MIN_SIM_MULTI").value_or(0.0f);
}

bool ContextBiasingConstants::defaultSpotterRescueEnabled() {
  return environmentBoolean("KESTREL_SPOTTER_RESCUE").value_or(true);
}

ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(std::int64_t vocabSize) {
  if (vocabSize <= largeVocabThreshold) return {0.5f, 4.5f};
  if (vocabSize <= extraLargeVocabThreshold) return {0.55f, 4.5f};
  return {0.6f, 4.5f};
}

}  // namespace kestrelvox
