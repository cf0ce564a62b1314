#include "kestrelvox/diarizer/diarizer_timeline/diarizer_timeline_config.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "kestrelvox/shared/base/text_format.h"

namespace kestrelvox {

namespace {

float sigmoidActivity(float p) { return p; }

float logitActivity(float p) {
  constexpr float high = 0.999999f;
  constexpr float low = 0.000001f;
  if (p > high) p = high;
  if (p <= low) p = low;
  return std::log(p / (1.0f - p));
}

}  // namespace

DiarizerActivityFunction evaluationFunction(DiarizerActivityType type) {
  return type == DiarizerActivityType::logits ? &logitActivity : &sigmoidActivity;
}

std::int64_t framesForSeconds(float seconds, float frameDurationSeconds) {
  const float frames = std::round(seconds / frameDurationSeconds);
  // 2^63 is exactly representable; every float below it fits.
  constexpr float limit = 9223372036854775808.0f;
  if (!std::isfinite(frames) || frames >= limit || frames < -limit) {
    throw std::invalid_argument("A duration of " + formatFloat(seconds) + " s with frames of " +
                                formatFloat(frameDurationSeconds) + " s is not a usable frame count");
  }
  return static_cast<std::int64_t>(frames);
}

DiarizerTimelineConfig DiarizerTimelineConfig::withFrames(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, std::int64_t onsetPadFrames, std::int64_t offsetPadFrames, std::int64_t minFramesOn,
    std::int64_t minFramesOff, DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames,
    bool storeSegments) {
  DiarizerTimelineConfig config;
  config.numSpeakers = numSpeakers.value_or(1);
  config.frameDurationSeconds = frameDurationSeconds.value_or(0.08f);
  config.onsetThreshold = onsetThreshold;
  config.offsetThreshold = offsetThreshold;
  config.onsetPadFrames = onsetPadFrames;
  config.offsetPadFrames = offsetPadFrames;
  config.minFramesOn = minFramesOn;
  config.minFramesOff = minFramesOff;
  config.activityType = activityType;
  config.maxStoredFrames = maxStoredFrames;
  config.storeSegments = storeSegments;
  return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::withSeconds(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn, float minDurationOff,
    DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames, bool storeSegments) {
  const float frame = frameDurationSeconds.value_or(0.08f);
  return withFrames(numSpeakers, frame, onsetThreshold, offsetThreshold, framesForSeconds(onsetPadSeconds, frame),
                    framesForSeconds(offsetPadSeconds, frame), framesForSeconds(minDurationOn, frame),
                    framesForSeconds(minDurationOff, frame), activityType, maxStoredFrames, storeSegments);
}

float DiarizerTimelineConfig::onsetPadSeconds() const {
  return frameDurationSeconds * static_cast<float>(onsetPadFrames);
}
float DiarizerTimelineConfig::offsetPadSeconds() const {
  return frameDurationSeconds * static_cast<float>(offsetPadFrames);
}
float DiarizerTimelineConfig::minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
float DiarizerTimelineConfig::minDurationOff() const {
  return frameDurationSeconds * static_cast<float>(minFramesOff);
}
void DiarizerTimelineConfig::setOnsetPadSeconds(float seconds) {
  onsetPadFrames = framesForSeconds(seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setOffsetPadSeconds(float seconds) {
  offsetPadFrames = framesForSeconds(seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setMinDurationOn(float seconds) {
  minFramesOn = framesForSeconds(seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setMinDurationOff(float seconds) {
  minFramesOff = framesForSeconds(seconds, frameDurationSeconds);
}

}  // namespace kestrelvox
