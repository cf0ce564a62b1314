#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelvox/asr/parakeet/token_language_filter.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/audio/audio_sample_source.h"

namespace kestrelvox {

// How the sliding-window recognizer cuts a stream into windows: each window
// holds a chunk of new audio between a left and a right context, and a
// window's text is confirmed once enough audio has arrived and the window's
// confidence is high enough. Seconds throughout; a conversion to samples
// multiplies by 16000 and truncates.
struct SlidingWindowAsrConfig {
  double chunkSeconds = 11.0;
  // Kept for callers; the recognizer does not read it.
  double hypothesisChunkSeconds = 2.0;
  double leftContextSeconds = 2.0;
  double rightContextSeconds = 2.0;
  double minContextForConfirmation = 10.0;
  double confirmationThreshold = 0.85;
  std::optional<TdtConfig> tdtConfig;
  std::optional<Language> language;

  static constexpr int sampleRate = 16000;
  // The Parakeet model's largest input: 15 s at 16 kHz.
  static constexpr std::int64_t maxWindowSamples = 240000;

  SlidingWindowAsrConfig() = default;
  SlidingWindowAsrConfig(double confirmationThreshold, double chunkDuration);
  SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds, double leftContextSeconds,
                         double rightContextSeconds, double minContextForConfirmation, double confirmationThreshold,
                         std::optional<TdtConfig> tdtConfig, std::optional<Language> language);

  // 11 s chunks with 2 s of context each side: a window of exactly 240000.
  static SlidingWindowAsrConfig defaultConfig();
  static SlidingWindowAsrConfig streaming();
  static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

  // Seconds to samples, truncated toward zero.
  static std::int64_t samples(double seconds);
  // The samples of a full streamed window: the three products truncated
  // one by one, then added.
  std::int64_t windowSamples() const;
  // Throws SlidingWindowAsrError::invalidConfiguration when a window would
  // exceed the model's input.
  void validate() const;
  // What the windowing needs besides validate(): finite, non-negative
  // durations and a chunk of at least one sample. Throws
  // SlidingWindowAsrError::invalidConfiguration otherwise.
  void validateForStreaming() const;
  ASRConfig asrConfig() const;
  SlidingWindowAsrConfig applying(const TdtConfig& tdtConfig) const;
  SlidingWindowAsrConfig applying(std::optional<Language> language) const;

  bool operator==(const SlidingWindowAsrConfig&) const = default;
};

// What the recognizer tells its consumer once per decoded window.
struct SlidingWindowTranscriptionUpdate {
  std::string text;
  bool isConfirmed = false;
  float confidence = 0;
  std::chrono::system_clock::time_point timestamp;
  std::vector<int> tokenIds;
  // Seconds from the start of the stream.
  std::vector<TokenTiming> tokenTimings;
  // Absent without a boosting session.
  std::optional<std::vector<std::string>> ctcDetectedTerms;
  // Absent when nothing was applied or without a boosting session.
  std::optional<std::vector<std::string>> ctcAppliedTerms;

  // The piece text of each token timing.
  std::vector<std::string> tokens() const;

  bool operator==(const SlidingWindowTranscriptionUpdate&) const = default;
};

class SlidingWindowAsrError : public std::runtime_error {
 public:
  enum class Kind {
    streamAlreadyExists,
    audioBufferProcessingFailed,
    audioConversionFailed,
    modelProcessingFailed,
    invalidConfiguration,
    modelsNotLoaded,
    bufferOverflow,
  };

  static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
  // `underlying` is the failing error's description.
  static SlidingWindowAsrError audioBufferProcessingFailed(const std::string& underlying);
  static SlidingWindowAsrError audioConversionFailed(const std::string& underlying);
  static SlidingWindowAsrError modelProcessingFailed(const std::string& underlying);
  static SlidingWindowAsrError invalidConfiguration(const std::string& message);
  static SlidingWindowAsrError modelsNotLoaded();
  static SlidingWindowAsrError bufferOverflow();

  Kind kind() const { return kind_; }
  // The source, the underlying description or the message; empty otherwise.
  const std::string& payload() const { return payload_; }

 private:
  SlidingWindowAsrError(Kind kind, std::string payload, const std::string& description)
      : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

}  // namespace kestrelvox
