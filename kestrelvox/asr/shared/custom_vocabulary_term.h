#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One custom-vocabulary term, shared by every recognizer that takes custom
// vocabulary (the vocabulary files and boosting of the sliding-window
// recognizer, the streaming recognizers' biases).
namespace kestrelvox {

// One term. Immutable: the text's lower-cased form and the clamped minimum
// similarity hold from construction on, whether built or decoded.
class CustomVocabularyTerm {
 public:
  // A term with an empty text; decoding fills it in.
  CustomVocabularyTerm() = default;
  // `minSimilarity` is clamped to 0...1 (not a number becomes 0); `weight`
  // is kept as given.
  explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                std::optional<std::vector<std::string>> aliases = std::nullopt,
                                std::optional<std::vector<std::int64_t>> tokenIds = std::nullopt,
                                std::optional<std::vector<std::int64_t>> ctcTokenIds = std::nullopt,
                                std::optional<float> minSimilarity = std::nullopt);

  // The spelling that goes into a transcript.
  const std::string& text() const { return text_; }
  const std::optional<float>& weight() const { return weight_; }
  // Other spellings or mishearings that stand for the term.
  const std::optional<std::vector<std::string>>& aliases() const { return aliases_; }
  // Ids the keyword spotter searches for when ctcTokenIds is absent.
  const std::optional<std::vector<std::int64_t>>& tokenIds() const { return tokenIds_; }
  // Ids in the auxiliary CTC model's vocabulary.
  const std::optional<std::vector<std::int64_t>>& ctcTokenIds() const { return ctcTokenIds_; }
  const std::optional<float>& minSimilarity() const { return minSimilarity_; }
  // `text` with the full Unicode lower-case mapping, no locale.
  const std::string& textLowercased() const { return textLowercased_; }

  bool operator==(const CustomVocabularyTerm&) const = default;

 private:
  std::string text_;
  std::optional<float> weight_;
  std::optional<std::vector<std::string>> aliases_;
  std::optional<std::vector<std::int64_t>> tokenIds_;
  std::optional<std::vector<std::int64_t>> ctcTokenIds_;
  std::optional<float> minSimilarity_;
  std::string textLowercased_;
};

}  // namespace kestrelvox
