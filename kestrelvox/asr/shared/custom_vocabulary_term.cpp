#include "kestrelvox/asr/shared/custom_vocabulary_term.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<std::int64_t>> tokenIds,
                                           std::optional<std::vector<std::int64_t>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text_(std::move(text)),
      weight_(weight),
      aliases_(std::move(aliases)),
      tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)),
      minSimilarity_(minSimilarity),
      textLowercased_(lowercased(text_)) {
  if (minSimilarity_) {
    const float value = *minSimilarity_;
    minSimilarity_ = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
  }
}

}  // namespace kestrelvox
