#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/asr/shared/custom_vocabulary_term.h"

// A custom vocabulary: the words and phrases a recognizer should get right,
// with the thresholds that decide when the acoustic evidence is strong enough
// to put one of them into a transcript, and the two file forms users write
// (a JSON document, or one term per line).
namespace kestrelvox {

// The top-level object of a JSON vocabulary file; absent thresholds take the
// defaults of CustomVocabularyContext.
struct CustomVocabularyConfig {
  std::optional<float> alpha;
  std::vector<CustomVocabularyTerm> terms;
  std::optional<float> minCtcScore;
  std::optional<float> minSimilarity;
  std::optional<float> minCombinedConfidence;
  std::optional<int> minTermLength;

  bool operator==(const CustomVocabularyConfig&) const = default;
};

// A vocabulary with its thresholds. The fields are stored as given: no
// clamping, duplicates kept.
struct CustomVocabularyContext {
  std::vector<CustomVocabularyTerm> terms;
  float alpha = 0.5f;
  float minCtcScore = -12.0f;
  float minSimilarity = 0.52f;
  float minCombinedConfidence = 0.54f;
  // Terms with fewer user-perceived characters are not searched for.
  int minTermLength = 3;

  bool operator==(const CustomVocabularyContext&) const = default;

  // Reads either file form, chosen by the first byte that is not a space,
  // tab, line feed or carriage return (after a UTF-8 byte-order mark): "{"
  // reads JSON, anything else (an empty file too) the text form. Throws what
  // the chosen reader throws.
  static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& file);
  // The JSON form. Throws std::filesystem::filesystem_error when the file
  // cannot be read and nlohmann::json's exceptions when it is not a valid
  // vocabulary (malformed, "terms" or a term's "text" missing, a value of the
  // wrong type); never returns part of a file. Cleans each term's text and
  // aliases, logging what it changed or found unusual.
  static CustomVocabularyContext load(const std::filesystem::path& file);
  // The text form: one term per line, "#" comment lines, "term: alias,
  // alias". Every term gets weight 10. Throws
  // std::filesystem::filesystem_error when the file cannot be read and
  // std::runtime_error when it is not UTF-8.
  static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);

  struct TokenizingResult;
  // Gives every term without CTC ids the ids `tokenize` finds for its text;
  // terms with ids keep them, terms that tokenize to nothing are dropped.
  TokenizingResult tokenizingMissingCtcTokens(
      const std::function<std::vector<std::int64_t>(const std::string&)>& tokenize) const;
};

struct CustomVocabularyContext::TokenizingResult {
  CustomVocabularyContext context;
  // Terms given fresh CTC ids.
  int tokenized = 0;
  // Texts of the terms that tokenized to nothing and were left out.
  std::vector<std::string> dropped;
};

// JSON objects keyed by the field names. Absent fields are not written and
// null reads as absent; "text" and "terms" are required. textLowercased is
// never written. A weight that is not finite cannot be written and throws
// std::invalid_argument.
void to_json(nlohmann::json& json, const CustomVocabularyTerm& term);
void from_json(const nlohmann::json& json, CustomVocabularyTerm& term);
void to_json(nlohmann::json& json, const CustomVocabularyConfig& config);
void from_json(const nlohmann::json& json, CustomVocabularyConfig& config);

}  // namespace kestrelvox
