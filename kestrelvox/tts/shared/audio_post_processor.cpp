#include "kestrelvox/tts/shared/audio_post_processor.h"

#include <cmath>
#include <cstddef>

namespace kestrelvox::AudioPostProcessor {
namespace {

constexpr float twoPi = 6.283185f;

bool usable(float sampleRate, float cutoffHz) {
  return std::isfinite(sampleRate) && sampleRate > 0 && std::isfinite(cutoffHz) && cutoffHz > 0;
}

}  // namespace

void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing) {
  removeRumble(samples, sampleRate, 80);
  if (deEssAmount < 0) deEss(samples, sampleRate, 6000, deEssAmount);
  if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000);
}

void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz) {
  if (samples.size() < 2 || !usable(sampleRate, cutoffHz)) return;
  const float rc = 1.0f / (twoPi * cutoffHz);
  const float dt = 1.0f / sampleRate;
  const float a = rc / (rc + dt);
  float previousInput = samples[0];
  float previousOutput = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const float x = samples[i];
    const float y = a * (previousOutput + x - previousInput);
    previousInput = x;
    previousOutput = y;
    samples[i] = y;
  }
}

void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb) {
  if (samples.size() < 3 || !usable(sampleRate, cutoffHz) || !std::isfinite(reductionDb)) return;
  if (cutoffHz >= sampleRate / 2) return;
  const float A = std::pow(10.0f, reductionDb / 40.0f);
  const float w = twoPi * cutoffHz / sampleRate;
  const float c = std::cos(w);
  const float s = std::sin(w);
  const float alpha = s / 1.414f;
  const float twoSqrtAAlpha = 2 * std::sqrt(A) * alpha;
  const float a0 = (A + 1) - (A - 1) * c + twoSqrtAAlpha;
  const float b0 = A * ((A + 1) + (A - 1) * c + twoSqrtAAlpha) / a0;
  const float b1 = -2 * A * ((A - 1) + (A + 1) * c) / a0;
  const float b2 = A * ((A + 1) + (A - 1) * c - twoSqrtAAlpha) / a0;
  const float a1 = 2 * ((A - 1) - (A + 1) * c) / a0;
  const float a2 = ((A + 1) - (A - 1) * c - twoSqrtAAlpha) / a0;
  float z1 = 0;
  float z2 = 0;
  for (float& sample : samples) {
    const float x = sample;
    const float y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    sample = y;
  }
}

void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz) {
  if (samples.size() < 2 || !usable(sampleRate, cutoffHz)) return;
  const float rc = 1.0f / (twoPi * cutoffHz);
  const float dt = 1.0f / sampleRate;
  const float a = dt / (rc + dt);
  float q = samples[0];
  for (std::size_t i = 1; i < samples.size(); ++i) {
    q = (1 - a) * q + a * samples[i];
    samples[i] = q;
  }
}

}  // namespace kestrelvox::AudioPostProcessor
