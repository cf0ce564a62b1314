#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrelvox/shared/base/asr_performance_metrics.h"

// Value types the Parakeet recognizer shares with the engine's other recognizers.
namespace kestrelvox {

// Token id -> vocabulary piece.
using TokenVocabulary = std::unordered_map<int, std::string>;

// The piece of `token`, or null for an id the vocabulary does not hold
// (including ids outside the int range, as a model may emit).
const std::string* pieceOf(const TokenVocabulary& vocabulary, std::int64_t token);

// `piece` with every U+2581 word-boundary mark replaced by one space.
std::string replaceWordBoundaryMarks(std::string_view piece);
// The same, appended to `text`.
void appendReplacingWordBoundaryMarks(std::string& text, std::string_view piece);

// Limits of the greedy token-and-duration decoder.
struct TdtConfig {
  bool includeTokenDuration = true;
  int maxSymbolsPerStep = 10;
  std::vector<int> durationBins{0, 1, 2, 3, 4};
  int blankId = 8192;
  int boundarySearchFrames = 20;
  int maxTokensPerChunk = 150;
  int consecutiveBlankLimit = 5;

  static const TdtConfig& defaultConfig();

  bool operator==(const TdtConfig&) const = default;
};

struct ASRConfig {
  // The constructor's arguments, and the one place the default values are
  // written. Name only what differs, with designated initializers:
  //   ASRConfig({.parallelChunkConcurrency = 2, .seamGapRepair = false})
  struct Options {
    int sampleRate = 16000;
    TdtConfig tdtConfig{};
    int encoderHiddenSize = 1024;
    int parallelChunkConcurrency = 4;
    bool streamingEnabled = true;
    int streamingThreshold = 480000;
    std::optional<bool> melChunkContext{};
    bool dualDecodeArbitration = false;
    bool seamGapRepair = true;
    double seamGapRepairMinGapSeconds = 1.5;
  };

  int sampleRate;
  TdtConfig tdtConfig;
  int encoderHiddenSize;
  int parallelChunkConcurrency;
  bool streamingEnabled;
  int streamingThreshold;
  std::optional<bool> melChunkContextOverride;
  bool dualDecodeArbitration;
  bool seamGapRepair;
  double seamGapRepairMinGapSeconds;

  ASRConfig() : ASRConfig(Options{}) {}
  // Stores the options, repairing a concurrency below 1 (to 1) and a gap
  // below 0.5 s or NaN (to 0.5 s).
  explicit ASRConfig(const Options& options);

  bool melChunkContext() const { return melChunkContextOverride.value_or(true); }

  static const ASRConfig& defaultConfig();
};

struct TokenTiming {
  std::string token;
  int tokenId = 0;
  double startTime = 0;
  double endTime = 0;
  float confidence = 0;

  bool operator==(const TokenTiming&) const = default;
};

struct WordTiming {
  std::string word;
  double startTime = 0;
  double endTime = 0;

  bool operator==(const WordTiming&) const = default;
};

// The result of one transcription.
struct ASRResult {
  std::string text;
  // Between 0.1 and 1.0 when computed from token confidences.
  float confidence = 0;
  // Seconds of audio transcribed.
  double duration = 0;
  // Wall-clock seconds the transcription took.
  double processingTime = 0;
  std::optional<std::vector<TokenTiming>> tokenTimings{};
  std::optional<ASRPerformanceMetrics> performanceMetrics{};
  // Custom-vocabulary terms detected in the audio and put into the text.
  std::optional<std::vector<std::string>> ctcDetectedTerms{};
  std::optional<std::vector<std::string>> ctcAppliedTerms{};

  // Real-time factor, in single precision; +inf for a zero processing time.
  float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

  // A copy with the text replaced and both term lists set to the given ones.
  ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                          std::optional<std::vector<std::string>> applied) const;

  bool operator==(const ASRResult&) const = default;
};

// Joins word pieces into words: a piece starting with U+2581 or a space starts
// a new word; "<blank>", "<pad>" and empty pieces are skipped.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

// JSON objects keyed by the field names; absent optional fields are left out
// and read back as absent when missing or null. A number that is not finite
// cannot be written and throws std::invalid_argument.
void to_json(nlohmann::json& json, const ASRResult& value);
void from_json(const nlohmann::json& json, ASRResult& value);
void to_json(nlohmann::json& json, const TokenTiming& value);
void from_json(const nlohmann::json& json, TokenTiming& value);
void to_json(nlohmann::json& json, const WordTiming& value);
void from_json(const nlohmann::json& json, WordTiming& value);

// The recognizers' common error. what() is the description text.
class ASRError : public std::runtime_error {
 public:
  enum class Kind {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    encoderInstantiationFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
  };

  static ASRError processingFailed(const std::string& message);
  static ASRError unsupportedPlatform(const std::string& message);
  // `underlyingDescription` is the underlying error's description.
  static ASRError streamingConversionFailed(const std::string& underlyingDescription);
  static ASRError fileAccessFailed(const std::filesystem::path& file, const std::string& underlyingDescription);
  static ASRError encoderInstantiationFailed(const std::string& message);
  static ASRError notInitialized();
  static ASRError invalidAudioData();
  // With what is wrong, e.g. which sample is not finite: "Invalid audio data
  // provided: " and the message, which is the payload.
  static ASRError invalidAudioData(const std::string& message);
  static ASRError modelLoadFailed();
  static ASRError modelCompilationFailed();

  Kind kind() const { return kind_; }
  // The message, file path or underlying description the case carries; empty for the cases without one.
  const std::string& payload() const { return payload_; }

 private:
  ASRError(Kind kind, std::string payload, const std::string& description)
      : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

// For requiredOutput() (kestrelvox/shared/ml/model_arrays.h): makes
// ASRError::processingFailed(message) only when an output is missing.
inline auto processingFailure(const char* message) {
  return [message] { return ASRError::processingFailed(message); };
}

}  // namespace kestrelvox
