#include "kestrelvox/vad/vad_types.h"

#include <cmath>

#include "kestrelvox/shared/base/text_format.h"

namespace kestrelvox {
namespace {


void require(bool holds, const char* field, const char* rule) {
  if (!holds) throw std::invalid_argument(std::string("VadSegmentationConfig: ") + field + " must be " + rule);
}

}  // namespace

std::int64_t secondsToSamples(double seconds, std::int64_t sampleRate) {
  const double product = std::trunc(seconds * static_cast<double>(sampleRate));
  // 2^63 is exact in double; every double below it in magnitude fits.
  constexpr double limit = 9223372036854775808.0;
  if (!std::isfinite(product) || product >= limit || product < -limit) {
    throw std::out_of_range("Sample position of " + formatDouble(seconds) + " s at " + std::to_string(sampleRate) +
                            " Hz does not fit a 64-bit integer");
  }
  return static_cast<std::int64_t>(product);
}

const VadConfig& VadConfig::defaultConfig() {
  static const VadConfig config;
  return config;
}

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration),
      minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration),
      speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit),
      negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset),
      minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
  // Written so that NaN fails every rule.
  require(silenceThresholdForSplit >= 0 && silenceThresholdForSplit <= 1, "silenceThresholdForSplit", "within 0 to 1");
  require(minSpeechDuration >= 0, "minSpeechDuration", "zero or more");
  require(minSilenceDuration >= 0, "minSilenceDuration", "zero or more");
  require(maxSpeechDuration > 0, "maxSpeechDuration", "greater than zero");
  require(speechPadding >= 0, "speechPadding", "zero or more");
  require(negativeThresholdOffset >= 0, "negativeThresholdOffset", "zero or more");
  require(minSilenceAtMaxSpeech >= 0, "minSilenceAtMaxSpeech", "zero or more");
  require(!negativeThreshold || (*negativeThreshold >= 0 && *negativeThreshold <= 1), "negativeThreshold",
          "absent or within 0 to 1");
}

const VadSegmentationConfig& VadSegmentationConfig::defaultConfig() {
  static const VadSegmentationConfig config;
  return config;
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
  if (negativeThreshold) return *negativeThreshold;
  const float threshold = baseThreshold - negativeThresholdOffset;
  return threshold <= 0.01f ? 0.01f : threshold;
}

VadState VadState::initial() {
  return VadState{std::vector<float>(VadState::stateLength, 0.0f), std::vector<float>(VadState::stateLength, 0.0f),
                  std::vector<float>(contextLength, 0.0f)};
}

std::int64_t VadSegment::startSample(std::int64_t sampleRate) const { return secondsToSamples(startTime, sampleRate); }

std::int64_t VadSegment::endSample(std::int64_t sampleRate) const { return secondsToSamples(endTime, sampleRate); }

std::int64_t VadSegment::sampleCount(std::int64_t sampleRate) const {
  std::int64_t count = 0;
  if (__builtin_sub_overflow(endSample(sampleRate), startSample(sampleRate), &count)) {
    throw std::out_of_range("Sample count of the segment does not fit a 64-bit integer");
  }
  return count;
}

VadStreamState VadStreamState::initial() { return VadStreamState{VadState::initial(), false, std::nullopt, 0}; }

std::string VadError::describe(Kind kind, const std::string& message) {
  switch (kind) {
    case Kind::modelProcessingFailed: return "Model processing failed: " + message;
    case Kind::notInitialized: return "VAD system not initialized";
    case Kind::modelLoadingFailed: return "Failed to load VAD model";
    case Kind::invalidAudioData: return "Invalid audio data provided: " + message;
  }
  return {};
}

}  // namespace kestrelvox
