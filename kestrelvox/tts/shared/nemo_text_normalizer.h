#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrelvox {

// Grammar-based normalization of written text in seven languages, through
// the text-normalization library's nemo_tn_fst.
class NemoTextNormalizer {
 public:
  enum class Language { english, mandarin, japanese, french, spanish, german, hindi };

  NemoTextNormalizer() = delete;

  // The text normalized with the language's grammars, or the text unchanged
  // when the library returns nothing for it.
  static std::string normalize(std::string_view text, Language language);
  // Always true: the grammars are part of the library.
  static bool isAvailable() { return true; }

  // "en", "zh", "ja", "fr", "es", "de", "hi".
  static std::string_view toString(Language language);
  // The language whose code is exactly `code`.
  static std::optional<Language> fromString(std::string_view code);
};

}  // namespace kestrelvox
