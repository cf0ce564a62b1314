#include "kestrelvox/asr/shared/asr_types.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {

const std::string* pieceOf(const TokenVocabulary& vocabulary, std::int64_t token) {
  if (token < std::numeric_limits<int>::min() || token > std::numeric_limits<int>::max()) return nullptr;
  const auto found = vocabulary.find(static_cast<int>(token));
  return found == vocabulary.end() ? nullptr : &found->second;
}

void appendReplacingWordBoundaryMarks(std::string& text, std::string_view piece) {
  const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
  std::size_t from = 0;
  for (std::size_t at = piece.find(mark); at != std::string_view::npos; at = piece.find(mark, from)) {
    text.append(piece.substr(from, at - from));
    text.push_back(' ');
    from = at + mark.size();
  }
  text.append(piece.substr(from));
}

std::string replaceWordBoundaryMarks(std::string_view piece) {
  std::string result;
  result.reserve(piece.size());
  appendReplacingWordBoundaryMarks(result, piece);
  return result;
}

const TdtConfig& TdtConfig::defaultConfig() {
  static const TdtConfig value{};
  return value;
}

ASRConfig::ASRConfig(const Options& options)
    : sampleRate(options.sampleRate),
      tdtConfig(options.tdtConfig),
      encoderHiddenSize(options.encoderHiddenSize),
      parallelChunkConcurrency(std::max(1, options.parallelChunkConcurrency)),
      streamingEnabled(options.streamingEnabled),
      streamingThreshold(options.streamingThreshold),
      melChunkContextOverride(options.melChunkContext),
      dualDecodeArbitration(options.dualDecodeArbitration),
      seamGapRepair(options.seamGapRepair),
      // NaN compares false, so it ends up at the floor as well.
      seamGapRepairMinGapSeconds(options.seamGapRepairMinGapSeconds >= 0.5 ? options.seamGapRepairMinGapSeconds : 0.5) {
}

const ASRConfig& ASRConfig::defaultConfig() {
  static const ASRConfig value{};
  return value;
}

namespace {

// Byte length of the first UTF-8 character of a non-empty text.
std::size_t firstCharacterLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 1;
  if (lead >= 0xF0) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC0) {
    length = 2;
  }
  return std::min(length, text.size());
}

}  // namespace

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
  std::vector<WordTiming> words;
  std::string current;
  double start = 0;
  double end = 0;
  auto emit = [&] {
    if (current.empty()) return;
    std::string trimmed(trimSpacesAndTabs(current));
    if (!trimmed.empty()) words.push_back(WordTiming{std::move(trimmed), start, end});
  };
  for (const TokenTiming& timing : tokenTimings) {
    const std::string& text = timing.token;
    if (text.empty() || text == "<blank>" || text == "<pad>") continue;
    const bool startsWord = ASRConstants::startsWord(text);
    if (!startsWord && !current.empty()) {
      current += text;
      end = timing.endTime;
      continue;
    }
    emit();
    // A word-starting piece loses its marker; a bare marker begins an empty word.
    current = startsWord ? text.substr(firstCharacterLength(text)) : text;
    start = timing.startTime;
    end = timing.endTime;
  }
  emit();
  return words;
}

namespace {

double finite(double value, const char* key) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument(std::string("The value of \"") + key + "\" is not a finite number");
  }
  return value;
}

// Floats go out in their shortest form (0.1f as 0.1, not 0.10000000149011612).
double shortestFloat(float value, const char* key) {
  finite(value, key);
  return floatAsShortestDouble(value);
}

template <typename T>
void readOptional(const nlohmann::json& json, const char* key, std::optional<T>& into) {
  const auto found = json.find(key);
  if (found == json.end() || found->is_null()) {
    into.reset();
  } else {
    into = found->get<T>();
  }
}

}  // namespace

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
  ASRResult copy = *this;
  copy.text = std::move(newText);
  copy.ctcDetectedTerms = std::move(detected);
  copy.ctcAppliedTerms = std::move(applied);
  return copy;
}

void to_json(nlohmann::json& json, const ASRResult& value) {
  json = nlohmann::json{{"text", value.text},
                        {"confidence", shortestFloat(value.confidence, "confidence")},
                        {"duration", finite(value.duration, "duration")},
                        {"processingTime", finite(value.processingTime, "processingTime")}};
  if (value.tokenTimings) json["tokenTimings"] = *value.tokenTimings;
  if (value.performanceMetrics) json["performanceMetrics"] = *value.performanceMetrics;
  if (value.ctcDetectedTerms) json["ctcDetectedTerms"] = *value.ctcDetectedTerms;
  if (value.ctcAppliedTerms) json["ctcAppliedTerms"] = *value.ctcAppliedTerms;
}

void from_json(const nlohmann::json& json, ASRResult& value) {
  json.at("text").get_to(value.text);
  json.at("confidence").get_to(value.confidence);
  json.at("duration").get_to(value.duration);
  json.at("processingTime").get_to(value.processingTime);
  readOptional(json, "tokenTimings", value.tokenTimings);
  readOptional(json, "performanceMetrics", value.performanceMetrics);
  readOptional(json, "ctcDetectedTerms", value.ctcDetectedTerms);
  readOptional(json, "ctcAppliedTerms", value.ctcAppliedTerms);
}

void to_json(nlohmann::json& json, const TokenTiming& value) {
  json = nlohmann::json{{"token", value.token},
                        {"tokenId", value.tokenId},
                        {"startTime", finite(value.startTime, "startTime")},
                        {"endTime", finite(value.endTime, "endTime")},
                        {"confidence", shortestFloat(value.confidence, "confidence")}};
}

void from_json(const nlohmann::json& json, TokenTiming& value) {
  json.at("token").get_to(value.token);
  json.at("tokenId").get_to(value.tokenId);
  json.at("startTime").get_to(value.startTime);
  json.at("endTime").get_to(value.endTime);
  json.at("confidence").get_to(value.confidence);
}

void to_json(nlohmann::json& json, const WordTiming& value) {
  json = nlohmann::json{{"word", value.word},
                        {"startTime", finite(value.startTime, "startTime")},
                        {"endTime", finite(value.endTime, "endTime")}};
}

void from_json(const nlohmann::json& json, WordTiming& value) {
  json.at("word").get_to(value.word);
  json.at("startTime").get_to(value.startTime);
  json.at("endTime").get_to(value.endTime);
}

ASRError ASRError::processingFailed(const std::string& message) {
  return ASRError(Kind::processingFailed, message, "ASR processing failed: " + message);
}

ASRError ASRError::unsupportedPlatform(const std::string& message) {
  return ASRError(Kind::unsupportedPlatform, message, message);
}

ASRError ASRError::streamingConversionFailed(const std::string& underlyingDescription) {
  return ASRError(Kind::streamingConversionFailed, underlyingDescription,
                  "Streaming audio conversion failed: " + underlyingDescription);
}

ASRError ASRError::fileAccessFailed(const std::filesystem::path& file, const std::string& underlyingDescription) {
  return ASRError(Kind::fileAccessFailed, file.string(),
                  "Failed to access audio file at " + file.string() + ": " + underlyingDescription);
}

ASRError ASRError::encoderInstantiationFailed(const std::string& message) {
  return ASRError(Kind::encoderInstantiationFailed, message, "Encoder ANE program failed to instantiate: " + message);
}

ASRError ASRError::notInitialized() {
  return ASRError(Kind::notInitialized, "", "AsrManager not initialized. Call initialize() first.");
}

ASRError ASRError::invalidAudioData() {
  return ASRError(Kind::invalidAudioData, "", "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
}

ASRError ASRError::invalidAudioData(const std::string& message) {
  return ASRError(Kind::invalidAudioData, message, "Invalid audio data provided: " + message);
}

ASRError ASRError::modelLoadFailed() {
  return ASRError(Kind::modelLoadFailed, "", "Failed to load Parakeet CoreML models.");
}

ASRError ASRError::modelCompilationFailed() {
  return ASRError(Kind::modelCompilationFailed, "", "CoreML model compilation failed after recovery attempts.");
}

}  // namespace kestrelvox
