#include "kestrelvox/tts/kokoro_ane/g2p/english/kokoro_ane_english_phonemizer.h"

#include <exception>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "kestrelvox/tts/shared/english_initialisms.h"
#include "kestrelvox/tts/shared/english_word_key.h"

namespace kestrelvox {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("KokoroAneEnglishPhonemizer");
  return instance;
}

char32_t firstScalar(std::string_view character) {
  const std::u32string scalars = unicodeScalars(character);
  return scalars.empty() ? U'\uFFFD' : scalars.front();
}

bool isLetter(std::string_view character) { return isLetterCharacter(character); }

bool isLetterOrNumber(std::string_view character) {
  return isLetterCharacter(character) || isNumberCharacter(character);
}

// The right and left single quotation marks and the modifier letter
// apostrophe, all read as "'".
std::string normalizeApostrophes(std::string_view text) {
  static constexpr std::string_view marks[] = {"\u2019", "\u2018", "\u02BC"};
  bool any = false;
  for (const auto mark : marks) any = any || text.find(mark) != std::string_view::npos;
  if (!any) return std::string(text);
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto mark : marks) {
      if (text.substr(i, mark.size()) == mark) {
        result += '\'';
        i += mark.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) result += text[i++];
  }
  return result;
}

// Whether the apostrophe at `index` starts 'cause, 'em, 'til, 'tis, 'twas or
// 'twere (in any letter case).
bool startsKnownLeadingApostropheWord(const std::vector<std::string>& characters, std::size_t index) {
  static const std::unordered_set<std::string> known{"'cause", "'em", "'til", "'tis", "'twas", "'twere"};
  std::string letters;
  for (std::size_t i = index + 1; i < characters.size() && isLetter(characters[i]); ++i) letters += characters[i];
  if (letters.empty()) return false;
  std::string word(1, '\'');
  word += lowercased(letters);
  return known.count(word) != 0;
}

std::string concatenated(const std::vector<std::string>& pieces) {
  std::string text;
  for (const std::string& piece : pieces) text += piece;
  return text;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += ' ';
    text += parts[i];
  }
  return text;
}

}  // namespace

KokoroAneEnglishPhonemizer::KokoroAneEnglishPhonemizer(WordMap wordToPhonemes, WordMap caseSensitiveWordToPhonemes,
                                                       std::unordered_map<std::string, std::string> customLexicon,
                                                       std::unordered_set<std::string> allowedPunctuation)
    : wordToPhonemes_(std::make_shared<const WordMap>(std::move(wordToPhonemes))),
      caseSensitiveWordToPhonemes_(std::make_shared<const WordMap>(std::move(caseSensitiveWordToPhonemes))),
      customLexicon_(std::make_shared<const std::unordered_map<std::string, std::string>>(std::move(customLexicon))),
      allowedPunctuation_(std::make_shared<const std::unordered_set<std::string>>(std::move(allowedPunctuation))) {}

std::vector<std::string> KokoroAneEnglishPhonemizer::splitWords(std::string_view text) {
  const std::vector<std::string> characters = graphemeClusters(text);
  std::vector<std::string> tokens;
  std::string word;
  bool open = false;
  const auto close = [&] {
    if (open) tokens.push_back(std::move(word));
    word.clear();
    open = false;
  };
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const std::string& character = characters[i];
    if (isUnicodeWhitespace(firstScalar(character))) {
      close();
    } else if (character == "-" || isLetterOrNumber(character)) {
      word += character;
      open = true;
    } else if (character == "'") {
      if (open) {
        if (i + 1 < characters.size() && isLetterOrNumber(characters[i + 1])) {
          word += character;
        } else {
          close();
          tokens.push_back(character);
        }
      } else if (startsKnownLeadingApostropheWord(characters, i)) {
        word = character;
        open = true;
      } else {
        tokens.push_back(character);
      }
    } else {
      close();
      tokens.push_back(character);
    }
  }
  close();
  return tokens;
}

std::string KokoroAneEnglishPhonemizer::normalizeKey(std::string_view word) { return englishWordKey(word); }

std::optional<std::string> KokoroAneEnglishPhonemizer::spellAsLetterNames(const std::string& word) const {
  std::vector<std::string> letters;
  for (const std::string& character : graphemeClusters(word)) {
    const auto found = caseSensitiveWordToPhonemes_->find(character);
    if (found == caseSensitiveWordToPhonemes_->end() || found->second.empty()) return std::nullopt;
    letters.push_back(concatenated(found->second));
  }
  if (letters.empty()) return std::nullopt;
  return joined(letters);
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWord(const std::string& word,
                                                                   const Fallback& fallback) const {
  const std::string key = normalizeKey(word);
  if (const auto found = customLexicon_->find(word); found != customLexicon_->end()) return found->second;
  if (const auto found = customLexicon_->find(key); found != customLexicon_->end()) return found->second;

  if (EnglishInitialisms::letterNameOverrides().count(word) != 0) {
    if (auto spelled = spellAsLetterNames(word)) return spelled;
    logger().warning("Letter-name override '" + word +
                     "' unspellable (missing per-letter lexicon entries); falling back to the bundled pronunciation");
  }

  const std::vector<std::string>* entry = nullptr;
  if (const auto found = caseSensitiveWordToPhonemes_->find(word); found != caseSensitiveWordToPhonemes_->end()) {
    entry = &found->second;
  } else if (const auto byKey = caseSensitiveWordToPhonemes_->find(key); byKey != caseSensitiveWordToPhonemes_->end()) {
    entry = &byKey->second;
  } else if (const auto lower = wordToPhonemes_->find(lowercased(word)); lower != wordToPhonemes_->end()) {
    entry = &lower->second;
  } else if (const auto lowerKey = wordToPhonemes_->find(key); lowerKey != wordToPhonemes_->end()) {
    entry = &lowerKey->second;
  }
  if (entry != nullptr && !entry->empty()) return concatenated(*entry);

  if (EnglishInitialisms::isCandidate(word)) {
    if (auto spelled = spellAsLetterNames(word)) return spelled;
  }

  if (word.find('-') != std::string::npos) {
    if (auto compound = resolveHyphenatedCompound(word, fallback)) return compound;
  }

  if (key.empty()) return std::nullopt;
  std::optional<std::vector<std::string>> pieces;
  try {
    pieces = fallback(key);
  } catch (const std::exception& error) {
    logger().warning("G2P failed on word '" + key + "': " + error.what());
    throw;
  }
  if (!pieces || pieces->empty()) {
    logger().warning("G2P returned nil for word '" + key + "' \u2014 skipping");
    return std::nullopt;
  }
  return concatenated(*pieces);
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveHyphenatedCompound(const std::string& word,
                                                                                 const Fallback& fallback) const {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= word.size()) {
    std::size_t end = word.find('-', start);
    if (end == std::string::npos) end = word.size();
    if (end > start) parts.push_back(word.substr(start, end - start));
    start = end + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  std::vector<std::string> resolved;
  resolved.reserve(parts.size());
  for (const std::string& part : parts) {
    auto phonemes = resolveWord(part, fallback);
    if (!phonemes || phonemes->empty()) return std::nullopt;
    resolved.push_back(std::move(*phonemes));
  }
  return joined(resolved);
}

std::string KokoroAneEnglishPhonemizer::phonemize(std::string_view text, const Fallback& fallback) const {
  const std::string_view trimmed = trimUnicodeWhitespace(text);
  if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
  const std::vector<std::string> tokens = splitWords(normalizeApostrophes(trimmed));

  std::vector<std::string> pieces;
  pieces.reserve(tokens.size());
  for (const std::string& token : tokens) {
    if (token.empty()) continue;
    if (graphemeCount(token) == 1 && !isLetterOrNumber(token)) {
      const bool allowed = allowedPunctuation_->count(token) != 0 ||
                           (static_cast<unsigned char>(token.front()) >= 0x80 &&
                            allowedPunctuation_->count(normalizeNFC(token)) != 0);
      if (!allowed) continue;
      if (pieces.empty()) {
        pieces.push_back(token);
      } else {
        pieces.back() += token;
      }
      continue;
    }
    // An empty answer (a custom entry of nothing) adds no piece, so no
    // doubled space reaches the models.
    if (auto phonemes = resolveWord(token, fallback); phonemes && !phonemes->empty()) {
      pieces.push_back(std::move(*phonemes));
    }
  }
  std::string result = joined(pieces);
  if (result.empty()) {
    throw KokoroAneError::inputProcessingFailed("produced no phonemes for input '" + std::string(trimmed) + "'");
  }
  return result;
}

}  // namespace kestrelvox
