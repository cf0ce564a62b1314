#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrelvox/asr/shared/asr_types.h"

// Language hints and the writing-system test that keeps decoded tokens in the
// hinted script.
namespace kestrelvox {

enum class Script { latin, cyrillic, greek };

enum class Language {
  english,
  spanish,
  french,
  german,
  italian,
  portuguese,
  romanian,
  dutch,
  danish,
  swedish,
  finnish,
  hungarian,
  estonian,
  latvian,
  lithuanian,
  maltese,
  polish,
  czech,
  slovak,
  slovenian,
  croatian,
  bosnian,
  russian,
  ukrainian,
  belarusian,
  bulgarian,
  serbian,
  greek,
};

// Every case, in declaration order.
const std::array<Language, 28>& allLanguages();
// The two-letter code ("en", "fr", ...).
std::string_view toString(Language language);
// Exactly the lower-case two-letter codes; anything else gives none.
std::optional<Language> languageFromRawValue(std::string_view raw);
Script scriptOf(Language language);

struct ScriptCandidate {
  int tokenId = 0;
  float probability = 0;
};

struct TokenLanguageFilter {
  TokenLanguageFilter() = delete;

  // Whether every Unicode scalar of `text` is allowed for the script.
  static bool matches(std::string_view text, Script script);
  // Whether a vocabulary piece's token text (the piece without its U+2581
  // word-boundary marks) matches the script; a bare marker matches every script.
  static bool matchesPiece(std::string_view piece, Script script);

  // The best-logit candidate whose text fits the script, with its softmax
  // probability over the first min(ids, logits) logits.
  static std::optional<ScriptCandidate> filterTopK(std::span<const int> topKIds, std::span<const float> topKLogits,
                                                   const TokenVocabulary& vocabulary, Script preferredScript);
};

}  // namespace kestrelvox
