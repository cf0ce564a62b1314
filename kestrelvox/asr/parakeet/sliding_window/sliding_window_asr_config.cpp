#include "kestrelvox/asr/parakeet/sliding_window/sliding_window_asr_config.h"

#include <cmath>
#include <limits>
#include <utility>

#include "kestrelvox/shared/base/text_format.h"

namespace kestrelvox {

namespace {

// A minimum that prefers a number: NaN × 0.5 gives 1.0.
double hypothesisFor(double chunkDuration) {
  const double half = chunkDuration * 0.5;
  return std::isnan(half) ? 1.0 : std::min(half, 1.0);
}

}  // namespace

SlidingWindowAsrConfig::SlidingWindowAsrConfig(double confirmationThreshold, double chunkDuration)
    : SlidingWindowAsrConfig(chunkDuration, hypothesisFor(chunkDuration), 2.0, 2.0, 10.0, confirmationThreshold,
                             std::nullopt, std::nullopt) {}

SlidingWindowAsrConfig::SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds,
                                               double leftContextSeconds, double rightContextSeconds,
                                               double minContextForConfirmation, double confirmationThreshold,
                                               std::optional<TdtConfig> tdtConfig, std::optional<Language> language)
    : chunkSeconds(chunkSeconds),
      hypothesisChunkSeconds(hypothesisChunkSeconds),
      leftContextSeconds(leftContextSeconds),
      rightContextSeconds(rightContextSeconds),
      minContextForConfirmation(minContextForConfirmation),
      confirmationThreshold(confirmationThreshold),
      tdtConfig(std::move(tdtConfig)),
      language(language) {}

SlidingWindowAsrConfig SlidingWindowAsrConfig::defaultConfig() {
  return SlidingWindowAsrConfig(11.0, 2.0, 2.0, 2.0, 10.0, 0.85, std::nullopt, std::nullopt);
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::streaming() {
  return SlidingWindowAsrConfig(11.0, 1.0, 2.0, 2.0, 10.0, 0.8, std::nullopt, std::nullopt);
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
  return SlidingWindowAsrConfig(confirmationThreshold, chunkDuration);
}

std::int64_t SlidingWindowAsrConfig::samples(double seconds) {
  const double value = seconds * sampleRate;
  // Saturate rather than overflow: validation refuses such values anyway.
  if (std::isnan(value)) return 0;
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max() / 4;
  if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min() / 4;
  return static_cast<std::int64_t>(value);
}

std::int64_t SlidingWindowAsrConfig::windowSamples() const {
  return samples(leftContextSeconds) + samples(chunkSeconds) + samples(rightContextSeconds);
}

void SlidingWindowAsrConfig::validate() const {
  const std::int64_t window = windowSamples();
  if (window <= maxWindowSamples) return;
  throw SlidingWindowAsrError::invalidConfiguration(
      "leftContextSeconds + chunkSeconds + rightContextSeconds = " +
      formatDouble(leftContextSeconds + chunkSeconds + rightContextSeconds) + "s (" + std::to_string(window) +
      " samples) exceeds the model's maximum input of " + formatDouble(15.0) + "s (" +
      std::to_string(maxWindowSamples) + " samples at 16 kHz)");
}

void SlidingWindowAsrConfig::validateForStreaming() const {
  const std::pair<const char*, double> durations[] = {
      {"chunkSeconds", chunkSeconds},
      {"leftContextSeconds", leftContextSeconds},
      {"rightContextSeconds", rightContextSeconds},
      {"minContextForConfirmation", minContextForConfirmation},
  };
  for (const auto& [name, value] : durations) {
    if (!std::isfinite(value) || value < 0) {
      throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " must be a finite, non-negative " +
                                                        "number of seconds (got " + formatDouble(value) + ")");
    }
  }
  if (samples(chunkSeconds) < 1) {
    throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds must hold at least one sample (got " +
                                                      formatDouble(chunkSeconds) + "s)");
  }
  validate();
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
  ASRConfig::Options options;
  options.sampleRate = sampleRate;
  options.tdtConfig = tdtConfig.value_or(TdtConfig::defaultConfig());
  options.encoderHiddenSize = 1024;
  options.parallelChunkConcurrency = 4;
  options.streamingEnabled = true;
  options.streamingThreshold = 480000;
  options.melChunkContext = std::nullopt;
  options.dualDecodeArbitration = false;
  options.seamGapRepair = true;
  options.seamGapRepairMinGapSeconds = 1.5;
  return ASRConfig(options);
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(const TdtConfig& newTdtConfig) const {
  SlidingWindowAsrConfig copy = *this;
  copy.tdtConfig = newTdtConfig;
  return copy;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<Language> newLanguage) const {
  SlidingWindowAsrConfig copy = *this;
  copy.language = newLanguage;
  return copy;
}

std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
  std::vector<std::string> pieces;
  pieces.reserve(tokenTimings.size());
  for (const TokenTiming& timing : tokenTimings) pieces.push_back(timing.token);
  return pieces;
}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
  std::string name = source == AudioSource::microphone ? "microphone" : "system";
  return {Kind::streamAlreadyExists, name, "A stream already exists for source: " + name};
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(const std::string& underlying) {
  return {Kind::audioBufferProcessingFailed, underlying, "Audio buffer processing failed: " + underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(const std::string& underlying) {
  return {Kind::audioConversionFailed, underlying, "Audio conversion failed: " + underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(const std::string& underlying) {
  return {Kind::modelProcessingFailed, underlying, "Model processing failed: " + underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(const std::string& message) {
  return {Kind::invalidConfiguration, message, "Invalid configuration: " + message};
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
  return {Kind::modelsNotLoaded, "", "ASR models have not been loaded"};
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
  return {Kind::bufferOverflow, "", "Audio buffer overflow occurred"};
}

}  // namespace kestrelvox
