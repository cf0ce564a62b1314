#include "kestrelvox/tts/style_tts2/pipeline/tokenizer/style_tts2_phonemizer.h"

#include <unicode/uchar.h>

#include <exception>

#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/g2p/g2p_model.h"
#include "kestrelvox/tts/shared/english_text_normalizer.h"
#include "kestrelvox/tts/shared/english_initialisms.h"
#include "kestrelvox/tts/shared/english_word_key.h"
#include "kestrelvox/tts/style_tts2/pipeline/tokenizer/style_tts2_text_cleaner.h"
#include "kestrelvox/tts/style_tts2/style_tts2_error.h"

namespace kestrelvox {
namespace {

char32_t firstScalar(const std::string& character) {
  const std::u32string scalars = unicodeScalars(character);
  return scalars.empty() ? U'\uFFFD' : scalars.front();
}

// The text cleaner's 16 punctuation characters, compared by code point.
bool isPassThroughPunctuation(const std::string& token) {
  static const std::u32string marks = unicodeScalars(StyleTTS2TextCleaner::punctuation);
  const std::u32string scalars = unicodeScalars(token);
  return scalars.size() == 1 && marks.find(scalars.front()) != std::u32string::npos;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

}  // namespace

StyleTTS2Phonemizer::StyleTTS2Phonemizer(WordMap wordToPhonemes, WordMap caseSensitiveWordToPhonemes,
                                         WordPhonemizer wordPhonemizer, TextNormalizer normalizer)
    : logger_("StyleTTS2Phonemizer"),
      wordToPhonemes_(std::make_shared<const WordMap>(std::move(wordToPhonemes))),
      caseSensitiveWordToPhonemes_(std::make_shared<const WordMap>(std::move(caseSensitiveWordToPhonemes))),
      wordPhonemizer_(wordPhonemizer ? std::move(wordPhonemizer)
                                     : WordPhonemizer([](const std::string& word) {
                                         return G2PModel::shared().phonemize(word);
                                       })),
      normalizer_(normalizer ? std::move(normalizer) : TextNormalizer(EnglishTextNormalizer::normalizeForFrontend)) {}

const std::unordered_map<std::string, std::string>& StyleTTS2Phonemizer::lexiconShorthand() {
  static const std::unordered_map<std::string, std::string> table{
      {"A", "e\u026A"}, {"I", "a\u026A"}, {"O", "o\u028A"}, {"W", "a\u028A"}, {"Y", "\u0254\u026A"}};
  return table;
}

std::string StyleTTS2Phonemizer::expandLexiconShorthand(std::string_view text) {
  if (text.find_first_of("AIOWY") == std::string_view::npos) return std::string(text);
  const auto& table = lexiconShorthand();
  std::string expanded;
  for (const std::string& character : graphemeClusters(text)) {
    const auto found = table.find(character);
    expanded += found == table.end() ? character : found->second;
  }
  return expanded;
}

std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
  std::vector<std::string> tokens;
  std::string word;
  const auto flush = [&] {
    if (!word.empty()) tokens.push_back(std::move(word));
    word.clear();
  };
  for (std::string& character : graphemeClusters(text)) {
    const char32_t scalar = firstScalar(character);
    if (isUnicodeWhitespace(scalar)) {
      flush();
    } else if (u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC) ||
               u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE ||
               character == "'" || character == "-") {
      word += character;
    } else {
      flush();
      tokens.push_back(std::move(character));
    }
  }
  flush();
  return tokens;
}

std::string StyleTTS2Phonemizer::normalizeKey(std::string_view token) { return englishWordKey(token); }

const std::vector<std::string>* StyleTTS2Phonemizer::lookupLexicon(const std::string& token) const {
  if (const auto exact = caseSensitiveWordToPhonemes_->find(token); exact != caseSensitiveWordToPhonemes_->end()) {
    return &exact->second;
  }
  const std::string key = normalizeKey(token);
  if (key.empty()) return nullptr;
  if (const auto found = caseSensitiveWordToPhonemes_->find(key); found != caseSensitiveWordToPhonemes_->end()) {
    return &found->second;
  }
  if (const auto found = wordToPhonemes_->find(key); found != wordToPhonemes_->end()) return &found->second;
  return nullptr;
}

std::optional<std::string> StyleTTS2Phonemizer::spellAsLetterNames(const std::string& token) const {
  std::vector<std::string> letters;
  for (const std::string& character : graphemeClusters(token)) {
    const auto found = caseSensitiveWordToPhonemes_->find(character);
    if (found == caseSensitiveWordToPhonemes_->end() || found->second.empty()) return std::nullopt;
    letters.push_back(expandLexiconShorthand(joined(found->second, "")));
  }
  if (letters.empty()) return std::nullopt;
  return joined(letters, " ");
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
  const std::string_view trimmed = trimUnicodeWhitespace(text);
  if (trimmed.empty()) return "";
  const std::string normalized = normalizer_ ? normalizer_(trimmed) : std::string(trimmed);
  const std::vector<std::string> tokens = splitWords(normalized);

  std::vector<std::string> output;
  output.reserve(tokens.size());
  int lexiconHits = 0;
  int modelHits = 0;
  bool resolved = false;
  const auto& overrides = EnglishInitialisms::letterNameOverrides();
  for (const std::string& token : tokens) {
    if (isPassThroughPunctuation(token)) {
      output.push_back(token);
      resolved = true;
      continue;
    }
    if (overrides.count(token) != 0) {
      if (auto spelled = spellAsLetterNames(token)) {
        output.push_back(std::move(*spelled));
        ++lexiconHits;
        resolved = true;
        continue;
      }
      logger_.notice("Letter-name override '" + token +
                     "' unspellable (missing per-letter lexicon entries); falling back to the bundled pronunciation");
    }
    if (const auto* entry = lookupLexicon(token); entry != nullptr && !entry->empty()) {
      output.push_back(expandLexiconShorthand(joined(*entry, "")));
      ++lexiconHits;
      resolved = true;
      continue;
    }
    if (EnglishInitialisms::isCandidate(token)) {
      if (auto spelled = spellAsLetterNames(token)) {
        output.push_back(std::move(*spelled));
        ++lexiconHits;
        resolved = true;
        continue;
      }
    }
    std::optional<std::vector<std::string>> phonemes;
    try {
      phonemes = wordPhonemizer_(token);
    } catch (const std::exception& error) {
      logger_.warning("G2P failed for '" + token + "': " + error.what() + "; passing graphemes");
      output.push_back(token);
      continue;
    }
    if (!phonemes || phonemes->empty()) {
      logger_.notice("G2P returned nil for '" + token + "'; passing graphemes");
      output.push_back(token);
      continue;
    }
    output.push_back(expandLexiconShorthand(joined(*phonemes, "")));
    ++modelHits;
    resolved = true;
  }

  if (!wordToPhonemes_->empty()) {
    logger_.debug("Phonemized " + std::to_string(tokens.size()) + " tokens \u2014 lexicon hits: " +
                  std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(modelHits));
  }
  if (!resolved) {
    const std::vector<std::string> characters = graphemeClusters(text);
    std::string head;
    for (std::size_t i = 0; i < characters.size() && i < 40; ++i) head += characters[i];
    throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" + head + "')");
  }
  return joined(output, " ");
}

std::vector<std::int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
  return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace kestrelvox
