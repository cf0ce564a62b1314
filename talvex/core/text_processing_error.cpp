#include "talvex/core/text_processing_error.h"

#include <utility>

#include "talvex/core/language_catalog.h"

namespace talvex {
namespace {

// The pair by its languages' names, as the user reads it: "Catalan \u2192 Spanish".
std::string arrow(const LanguagePair& pair) {
  return LanguageCatalog::name(pair.source) + " \u2192 " + LanguageCatalog::name(pair.target);
}

}  // namespace

TextProcessingError::TextProcessingError(Kind kind, const std::string& description, std::optional<LanguagePair> pair)
    : std::runtime_error(description), kind_(kind), pair_(std::move(pair)) {}

TextProcessingError TextProcessingError::unavailable(const std::string& message) {
  return TextProcessingError(Kind::unavailable, message);
}

TextProcessingError TextProcessingError::languagesMissing(const LanguagePair& pair) {
  return TextProcessingError(Kind::languagesMissing, "Install translation languages " + arrow(pair) + " and try again.",
                             pair);
}

TextProcessingError TextProcessingError::unsupported(const LanguagePair& pair) {
  return TextProcessingError(Kind::unsupported,
                             "Apple local translation does not support this pair: " + arrow(pair) + ".", pair);
}

TextProcessingError TextProcessingError::empty() {
  return TextProcessingError(Kind::empty, "There is not enough text to process. The original transcript remains saved.");
}

TextProcessingError TextProcessingError::undetected() {
  return TextProcessingError(
      Kind::undetected, "Could not detect the language of part of the text. Select a source language and try again.");
}

TextProcessingError TextProcessingError::tooLong() {
  return TextProcessingError(Kind::tooLong,
                             "This transcript exceeds the local model consolidation limit. The original is preserved.");
}

}  // namespace talvex
