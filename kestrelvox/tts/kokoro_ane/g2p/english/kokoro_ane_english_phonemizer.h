#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrelvox {

// Normalized English text to the phoneme string the Kokoro models read.
// Each word goes through the caller's custom lexicon, the letter-name
// overrides, the case-sensitive and lower-case pronunciation lexicons,
// letter-by-letter reading of short all-capital words and the parts of a
// hyphenated compound; only a word none of these knows is asked of the
// fallback. Punctuation the vocabulary holds is glued to the word before
// it. An immutable value; copies share the lexicons.
class KokoroAneEnglishPhonemizer {
 public:
  using WordMap = std::unordered_map<std::string, std::vector<std::string>>;
  // A word's key to its phoneme pieces, or none; may throw.
  using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& key)>;

  KokoroAneEnglishPhonemizer(WordMap wordToPhonemes, WordMap caseSensitiveWordToPhonemes,
                             std::unordered_map<std::string, std::string> customLexicon,
                             std::unordered_set<std::string> allowedPunctuation);

  // The resolved words joined by single spaces. Throws
  // KokoroAneError::inputProcessingFailed for blank text or when every word
  // was dropped; an error of the fallback ends the call unchanged.
  std::string phonemize(std::string_view text, const Fallback& fallback) const;

  // Text to words and one-character tokens.
  static std::vector<std::string> splitWords(std::string_view text);
  // The lower-case word with only letters, combining marks, decimal digits
  // and "'".
  static std::string normalizeKey(std::string_view word);

 private:
  std::optional<std::string> resolveWord(const std::string& word, const Fallback& fallback) const;
  std::optional<std::string> resolveHyphenatedCompound(const std::string& word, const Fallback& fallback) const;
  std::optional<std::string> spellAsLetterNames(const std::string& word) const;

  std::shared_ptr<const WordMap> wordToPhonemes_;
  std::shared_ptr<const WordMap> caseSensitiveWordToPhonemes_;
  std::shared_ptr<const std::unordered_map<std::string, std::string>> customLexicon_;
  std::shared_ptr<const std::unordered_set<std::string>> allowedPunctuation_;
};

}  // namespace kestrelvox
