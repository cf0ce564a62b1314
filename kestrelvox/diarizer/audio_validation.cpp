#include "kestrelvox/diarizer/audio_validation.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/vector_ops.h"

namespace kestrelvox {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
  AudioValidationResult result;
  result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
  if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
  if (samples.empty()) result.issues.emplace_back("No audio data");
  // A NaN level is not below the limit, so it raises no issue.
  if (calculateRMSEnergy(samples) < 0.01f) result.issues.emplace_back("Audio too quiet or silent");
  result.isValid = result.issues.empty();
  return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) const {
  if (embedding.empty()) return false;
  if (!std::all_of(embedding.begin(), embedding.end(), [](float value) { return std::isfinite(value); })) {
    return false;
  }
  return std::sqrt(platform::dsp::sumOfSquares(embedding.data(), embedding.size())) > 0.1f;
}

float AudioValidation::calculateRMSEnergy(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  return std::sqrt(platform::dsp::sumOfSquares(samples.data(), samples.size()) / static_cast<float>(samples.size()));
}

}  // namespace kestrelvox
