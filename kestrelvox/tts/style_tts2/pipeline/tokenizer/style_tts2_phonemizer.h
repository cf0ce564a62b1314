#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"

namespace kestrelvox {

// English text to one phoneme string in the StyleTTS2 symbol alphabet. Each
// word is resolved in a fixed order: the forced letter-name words, the
// pronunciation lexicon, initialisms spelled letter by letter, then the
// grapheme-to-phoneme model; a word nothing resolves passes as its own
// letters, and the 16 punctuation characters of the text cleaner pass
// through. An immutable value (the lexicons are shared between copies).
class StyleTTS2Phonemizer {
 public:
  using WordMap = std::unordered_map<std::string, std::vector<std::string>>;
  // One word's phoneme tokens or none; may throw.
  using WordPhonemizer = std::function<std::optional<std::vector<std::string>>(const std::string& word)>;
  // Numbers, dates, times and similar forms spelled out before splitting.
  using TextNormalizer = std::function<std::string(std::string_view text)>;

  // `wordPhonemizer` defaults to the process-wide English grapheme-to-phoneme
  // model, `normalizer` to the English front end
  // (EnglishTextNormalizer::normalizeForFrontend).
  StyleTTS2Phonemizer(WordMap wordToPhonemes, WordMap caseSensitiveWordToPhonemes, WordPhonemizer wordPhonemizer = {},
                      TextNormalizer normalizer = {});

  // The resolved tokens joined by single spaces; "" for blank text. Throws
  // StyleTTS2Error::phonemizationFailed when no token resolved at all.
  std::string phonemize(std::string_view text) const;
  // phonemize, then the text cleaner's ids with the pad first.
  std::vector<std::int32_t> encode(std::string_view text) const;

  // The lexicon's shorthand letters: "A" eɪ, "I" aɪ, "O" oʊ, "W" aʊ, "Y" ɔɪ.
  static const std::unordered_map<std::string, std::string>& lexiconShorthand();
  static std::string expandLexiconShorthand(std::string_view text);

  // Text to tokens: runs of letters, numbers, "'" and "-"; any other
  // character not white space is a token of its own.
  static std::vector<std::string> splitWords(std::string_view text);
  // The lower-case token with only letters, marks, decimal digits and "'".
  static std::string normalizeKey(std::string_view token);

 private:
  const std::vector<std::string>* lookupLexicon(const std::string& token) const;
  std::optional<std::string> spellAsLetterNames(const std::string& token) const;

  AppLogger logger_;
  std::shared_ptr<const WordMap> wordToPhonemes_;
  std::shared_ptr<const WordMap> caseSensitiveWordToPhonemes_;
  WordPhonemizer wordPhonemizer_;
  TextNormalizer normalizer_;
};

}  // namespace kestrelvox
