#pragma once

#include <span>

#include "kestrelvox/diarizer/diarizer_types.h"

// Whether audio is fit for diarization and whether a speaker embedding is
// usable. Pure functions; they never fail or log.
namespace kestrelvox {

struct AudioValidation {
  // Mono samples at 16 kHz: at least one second, not empty, root-mean-square
  // level at least 0.01. The issues come in that order.
  AudioValidationResult validateAudio(std::span<const float> samples) const;
  // Not empty, all values finite, magnitude strictly above 0.1.
  bool validateEmbedding(std::span<const float> embedding) const;

 private:
  static float calculateRMSEnergy(std::span<const float> samples);
};

}  // namespace kestrelvox
