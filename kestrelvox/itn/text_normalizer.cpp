#include "kestrelvox/itn/text_normalizer.h"

#include <unicode/utf8.h>

#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrelvox/shared/text/unicode_text.h"
#include "textnorm/include/text_calls.h"
#include "textnorm/include/textnorm.h"

namespace kestrelvox {
namespace {

constexpr char32_t firstPlaceholder = 0xE000;
constexpr char32_t lastPlaceholder = 0xF8FF;

// The spoken punctuation words of the library's sentence normalizer.
const std::unordered_set<std::string>& ambiguousWords() {
  static const std::unordered_set<std::string> words{"period", "dash", "colon",   "pipe",   "slash",
                                                     "dot",    "plus", "hash",    "percent"};
  return words;
}

bool masksAs(platform::lang::LexicalClass lexicalClass) {
  using LC = platform::lang::LexicalClass;
  return lexicalClass == LC::noun || lexicalClass == LC::verb || lexicalClass == LC::adjective ||
         lexicalClass == LC::adverb;
}

std::string restored(std::string_view text, const std::unordered_map<char32_t, std::string>& restore) {
  if (restore.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    const auto found = c < 0 ? restore.end() : restore.find(static_cast<char32_t>(c));
    if (found != restore.end()) {
      out += found->second;
    } else {
      out.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
    }
  }
  return out;
}

}  // namespace

TextNormalizer::TextNormalizer(TaggerFactory tagger) : tagger_(std::move(tagger)) {
  if (!tagger_) tagger_ = [] { return std::shared_ptr<const platform::lang::LexicalTagger>(platform::lang::systemLexicalTagger()); };
}

TextNormalizer& TextNormalizer::shared() {
  static TextNormalizer instance;
  return instance;
}

TextNormalizer::Mask TextNormalizer::maskAmbiguousWords(std::string_view text) const {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = std::min(text.find(' ', i), text.size());
    if (end > i) words.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  std::vector<bool> ambiguous(words.size());
  bool any = false;
  for (std::size_t w = 0; w < words.size(); ++w) {
    ambiguous[w] = ambiguousWords().contains(lowercased(words[w]));
    any = any || ambiguous[w];
  }
  if (!any) return {std::string(text), {}};

  // Private-use characters the text holds already cannot stand for a word.
  std::set<char32_t> taken;
  for (const char32_t scalar : unicodeScalars(text)) {
    if (scalar >= firstPlaceholder && scalar <= lastPlaceholder) taken.insert(scalar);
  }
  const std::shared_ptr<const platform::lang::LexicalTagger> tagger = tagger_();
  Mask mask;
  char32_t next = firstPlaceholder;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w != 0) mask.text += ' ';
    const std::string_view word = words[w];
    if (ambiguous[w] && words.size() >= 2) {
      while (next <= lastPlaceholder && taken.contains(next)) ++next;
      // The tagger is asked about the first place the word stands in the
      // text, as written.
      const auto lexicalClass = next <= lastPlaceholder ? tagger->lexicalClass(text, text.find(word)) : std::nullopt;
      if (lexicalClass && masksAs(*lexicalClass)) {
        mask.text += utf8FromScalars(std::u32string(1, next));
        mask.restore.emplace(next, std::string(word));
        ++next;
        continue;
      }
    }
    mask.text += word;
  }
  return mask;
}

// The library's sentence call on the masked `text`, restored; none when the
// library returns NULL or `text` holds a NUL.
template <class Call>
std::optional<std::string> TextNormalizer::maskedSentence(std::string_view text, Call call) const {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const Mask mask = maskAmbiguousWords(text);
  bool answered = false;
  const std::string out = textnorm::callWithText(mask.text, [&](const char* input) {
    char* result = call(input);
    answered = result != nullptr;
    return result;
  });
  if (!answered) return std::nullopt;
  return restored(out, mask.restore);
}

std::string TextNormalizer::normalize(std::string_view text) const {
  return textnorm::callWithText(text, [](const char* input) { return nemo_normalize(input); });
}

std::string TextNormalizer::normalizeSentence(std::string_view text) const {
  return maskedSentence(text, [](const char* input) { return nemo_normalize_sentence(input); })
      .value_or(std::string(text));
}

std::string TextNormalizer::normalizeSentence(std::string_view text, std::uint32_t maxSpanTokens) const {
  return maskedSentence(text, [maxSpanTokens](const char* input) {
           return nemo_normalize_sentence_with_options(input, 0, maxSpanTokens, 0);
         }).value_or(std::string(text));
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
  const auto text = maskedSentence(result.text, [](const char* input) { return nemo_normalize_sentence(input); });
  if (!text || *text == result.text) return result;
  ASRResult normalized = result;
  normalized.text = *text;
  normalized.performanceMetrics.reset();
  return normalized;
}

std::string TextNormalizer::tnNormalize(std::string_view text) const {
  return textnorm::callWithText(text, [](const char* input) { return nemo_tn_normalize(input); });
}

std::string TextNormalizer::tnNormalizeSentence(std::string_view text) const {
  return textnorm::callWithText(text, [](const char* input) { return nemo_tn_normalize_sentence(input); });
}

void TextNormalizer::addRule(std::string_view spoken, std::string_view written) const {
  if (spoken.find('\0') != std::string_view::npos || written.find('\0') != std::string_view::npos) return;
  nemo_add_rule(std::string(spoken).c_str(), std::string(written).c_str());
}

bool TextNormalizer::removeRule(std::string_view spoken) const {
  if (spoken.find('\0') != std::string_view::npos) return false;
  return nemo_remove_rule(std::string(spoken).c_str()) != 0;
}

void TextNormalizer::clearRules() const { nemo_clear_rules(); }

std::int64_t TextNormalizer::ruleCount() const { return static_cast<std::int64_t>(nemo_rule_count()); }

std::optional<std::string> TextNormalizer::version() const {
  const char* text = nemo_version();
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace kestrelvox
