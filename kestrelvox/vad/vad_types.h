#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ml/model_configuration.h"

// Value types of the Silero voice activity detector. Every sample index and
// count here is at 16 kHz, the one rate the detector works at.
namespace kestrelvox {

// `seconds` × `sampleRate`, truncated toward zero. Throws std::out_of_range
// when the product is not finite or its truncation does not fit a signed
// 64-bit integer, so a conversion never wraps.
std::int64_t secondsToSamples(double seconds, std::int64_t sampleRate);

// How the model is loaded and how a chunk's probability is judged.
struct VadConfig {
  // A chunk whose speech probability is at or above it is voice-active; also
  // the speech threshold of segmentation when that carries no explicit
  // negative threshold.
  float defaultThreshold = 0.85f;
  // Carried for callers; nothing reads it.
  bool debugMode = false;
  platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;

  static const VadConfig& defaultConfig();

  bool operator==(const VadConfig&) const = default;
};

// Settings of offline segmentation and streaming events. The constructor
// refuses values outside their ranges with std::invalid_argument naming the
// field; values assigned later are not checked again.
struct VadSegmentationConfig {
  double minSpeechDuration = 0.15;
  double minSilenceDuration = 0.75;
  // Positive infinity means no limit.
  double maxSpeechDuration = 14.0;
  double speechPadding = 0.1;
  float silenceThresholdForSplit = 0.3f;
  std::optional<float> negativeThreshold;
  float negativeThresholdOffset = 0.15f;
  double minSilenceAtMaxSpeech = 0.098;
  bool useMaxPossibleSilenceAtMaxSpeech = true;

  explicit VadSegmentationConfig(double minSpeechDuration = 0.15, double minSilenceDuration = 0.75,
                                 double maxSpeechDuration = 14.0, double speechPadding = 0.1,
                                 float silenceThresholdForSplit = 0.3f, std::optional<float> negativeThreshold = {},
                                 float negativeThresholdOffset = 0.15f, double minSilenceAtMaxSpeech = 0.098,
                                 bool useMaxPossibleSilenceAtMaxSpeech = true);

  static const VadSegmentationConfig& defaultConfig();

  // `negativeThreshold` when set, otherwise `baseThreshold` −
  // `negativeThresholdOffset` in 32-bit float, raised to 0.01 when at or
  // below it.
  float effectiveNegativeThreshold(float baseThreshold) const;

  bool operator==(const VadSegmentationConfig&) const = default;
};

// The model's recurrent state, carried from one 4096-sample chunk to the
// next. The lengths are not enforced: the model step copies at most 128, 128
// and 64 values and leaves the rest of its inputs zero.
struct VadState {
  static constexpr int stateLength = 128;
  static constexpr int contextLength = 64;

  std::vector<float> hiddenState;
  std::vector<float> cellState;
  // The last 64 samples of the previous chunk, placed in front of the next.
  std::vector<float> context;

  // 128, 128 and 64 zeros.
  static VadState initial();

  bool operator==(const VadState&) const = default;
};

// The outcome of one chunk.
struct VadResult {
  float probability = 0;
  bool isVoiceActive = false;
  // Seconds from the start of the chunk's processing to the model's answer.
  double processingTime = 0;
  // The state to pass with the next chunk of the same stream.
  VadState outputState;
};

// One speech segment, in seconds.
struct VadSegment {
  double startTime = 0;
  double endTime = 0;

  double duration() const { return endTime - startTime; }
  // Each time × `sampleRate`, truncated toward zero; std::out_of_range as
  // secondsToSamples.
  std::int64_t startSample(std::int64_t sampleRate) const;
  std::int64_t endSample(std::int64_t sampleRate) const;
  // endSample − startSample, each truncated first; std::out_of_range when the
  // difference does not fit.
  std::int64_t sampleCount(std::int64_t sampleRate) const;

  bool operator==(const VadSegment&) const = default;
};

// What the streaming detector keeps between calls.
struct VadStreamState {
  VadState modelState = VadState::initial();
  // Inside speech: a start was reported and no end since.
  bool triggered = false;
  // While inside speech and silent: processedSamples after the first silent
  // chunk.
  std::optional<std::int64_t> tempEndSample;
  // Samples consumed so far.
  std::int64_t processedSamples = 0;

  static VadStreamState initial();

  bool operator==(const VadStreamState&) const = default;
};

struct VadStreamEvent {
  enum class Kind { speechStart, speechEnd };

  Kind kind = Kind::speechStart;
  // Samples from the start of the stream (never negative).
  std::int64_t sampleIndex = 0;
  // The same position in seconds, when the caller asked for seconds.
  std::optional<double> time;

  bool isStart() const { return kind == Kind::speechStart; }
  bool isEnd() const { return kind == Kind::speechEnd; }

  bool operator==(const VadStreamEvent&) const = default;
};

// The outcome of one streaming step.
struct VadStreamResult {
  VadStreamState state;
  std::optional<VadStreamEvent> event;
  float probability = 0;
};

// Errors of the Silero detector; what() is the user-readable description.
class VadError : public std::runtime_error {
 public:
  enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed, invalidAudioData };

  static VadError modelProcessingFailed(std::string message) {
    return VadError(Kind::modelProcessingFailed, std::move(message));
  }
  static VadError notInitialized() { return VadError(Kind::notInitialized); }
  static VadError modelLoadingFailed() { return VadError(Kind::modelLoadingFailed); }
  // Audio the model cannot be run on, saying what is wrong (which sample is
  // not finite).
  static VadError invalidAudioData(std::string message) {
    return VadError(Kind::invalidAudioData, std::move(message));
  }

  Kind kind() const noexcept { return kind_; }
  // The payload of modelProcessingFailed and invalidAudioData; empty for the
  // other cases.
  const std::string& message() const noexcept { return message_; }

  static std::string describe(Kind kind, const std::string& message = {});

 private:
  explicit VadError(Kind kind, std::string message = {})
      : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace kestrelvox
