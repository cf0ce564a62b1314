#pragma once

#include <span>

// Small filters for synthesized mono speech, applied in place. Each call
// starts its filter from rest, so consecutive buffers are not joined
// seamlessly. A sample rate or corner frequency that is not finite and
// positive leaves the samples unchanged.
namespace kestrelvox::AudioPostProcessor {

// The 80 Hz rumble filter, then the 6 kHz de-esser when `deEssAmount` is
// below 0 (its shelf gain in dB), then the 10 kHz smoothing when asked.
void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);

// First-order high-pass; the first sample is kept.
void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);

// Second-order high shelf (shelf slope 1) of `reductionDb` above the corner;
// negative lowers, positive raises. Needs at least 3 samples, and a corner
// below the Nyquist frequency: above it the shelf has no band to act on and
// its poles leave the unit circle. A gain that is not finite changes nothing.
void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);

// First-order low-pass; the first sample is kept.
void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);

}  // namespace kestrelvox::AudioPostProcessor
