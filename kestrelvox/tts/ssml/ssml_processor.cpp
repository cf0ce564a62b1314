#include "kestrelvox/tts/ssml/ssml_processor.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "kestrelvox/tts/ssml/say_as_interpreter.h"
#include "kestrelvox/tts/ssml/ssml_elements.h"
#include "kestrelvox/tts/ssml/ssml_text.h"
#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox::SSMLProcessor {
namespace {

icu::UnicodeString unicode(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string result;
  return text.toUTF8String(result);
}

std::unique_ptr<icu::BreakIterator> characterIterator() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("cannot create a character break iterator");
  return iterator;
}

bool isPhoneticApostrophe(UChar32 c) {
  return c == 0x27 || c == 0x2BC || c == 0x201B || c == 0x2035 || c == 0x2032;
}

bool hasEmojiCodePoint(const icu::UnicodeString& text, int32_t begin, int32_t end) {
  for (int32_t i = begin; i < end;) {
    UChar32 c = text.char32At(i);
    if (u_hasBinaryProperty(c, UCHAR_EMOJI) || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) return true;
    i += U16_LENGTH(c);
  }
  return false;
}

// Counts the words closed so far, one character (grapheme cluster) at a time.
class WordCounter {
 public:
  void feed(const icu::UnicodeString& text, int32_t begin, int32_t end) {
    const UChar32 first = text.char32At(begin);
    const bool wordCharacter =
        u_hasBinaryProperty(first, UCHAR_ALPHABETIC) ||
        u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) != U_NT_NONE ||
        (end - begin == U16_LENGTH(first) && isPhoneticApostrophe(first)) || hasEmojiCodePoint(text, begin, end);
    if (wordCharacter) {
      inWord_ = true;
    } else if (inWord_) {
      ++count_;
      inWord_ = false;
    }
  }

  // Every character of text[begin, end), segmented on its own.
  void feedAll(const icu::UnicodeString& text, int32_t begin, int32_t end, icu::BreakIterator& iterator) {
    const icu::UnicodeString part = text.tempSubString(begin, end - begin);
    iterator.setText(part);
    int32_t start = iterator.first();
    for (int32_t next = iterator.next(); next != icu::BreakIterator::DONE; next = iterator.next()) {
      feed(part, start, next);
      start = next;
    }
  }

  std::int64_t count() const { return count_; }

 private:
  std::int64_t count_ = 0;
  bool inWord_ = false;
};

// The words before each of `targets` (ascending UTF-16 offsets) in one pass:
// what a count over the text cut at each target would give. A character
// that straddles a target is segmented again in its part before the target,
// as the cut text would be.
std::vector<std::int64_t> wordCounts(const icu::UnicodeString& text, const std::vector<int32_t>& targets) {
  std::vector<std::int64_t> counts;
  counts.reserve(targets.size());
  if (targets.empty()) return counts;
  const auto iterator = characterIterator();
  const auto partIterator = characterIterator();
  iterator->setText(text);
  WordCounter counter;
  int32_t current = iterator->first();
  int32_t next = iterator->next();
  for (const int32_t target : targets) {
    while (next != icu::BreakIterator::DONE && next <= target) {
      counter.feed(text, current, next);
      current = next;
      next = iterator->next();
    }
    if (current >= target) {
      counts.push_back(counter.count());
    } else {
      WordCounter cut = counter;
      cut.feedAll(text, current, target, *partIterator);
      counts.push_back(cut.count());
    }
  }
  return counts;
}

std::vector<std::string> scalarTokens(std::string_view ph) {
  std::vector<std::string> tokens;
  std::size_t index = 0;
  while (index < ph.size()) {
    const std::size_t start = index;
    UChar32 c = 0;
    U8_NEXT(ph.data(), index, ph.size(), c);
    tokens.emplace_back(ph.substr(start, index - start));
  }
  return tokens;
}

}  // namespace

std::vector<std::string> tokenizePhonemes(std::string_view ph) {
  const std::string_view trimmed = trimSpacesAndTabs(ph);
  if (trimmed.find(' ') == std::string_view::npos) return {std::string(trimmed)};
  std::vector<std::string> tokens;
  for (const std::string_view piece : ssml_text::splitDroppingEmpty(trimmed, ' ')) tokens.emplace_back(piece);
  return tokens;
}

bool isEmoji(std::string_view character) {
  const icu::UnicodeString text = unicode(character);
  return hasEmojiCodePoint(text, 0, text.length());
}

std::int64_t countWordsBeforeIndex(std::string_view text, std::size_t index) {
  const icu::UnicodeString prefix = unicode(text.substr(0, std::min(index, text.size())));
  WordCounter counter;
  const auto iterator = characterIterator();
  counter.feedAll(prefix, 0, prefix.length(), *iterator);
  return counter.count();
}

SSMLProcessingResult process(std::string_view text) {
  if (text.find('<') == std::string_view::npos) return {std::string(text), {}};
  const icu::UnicodeString input = unicode(text);
  const std::vector<ssml_elements::Element> elements = ssml_elements::find(input);

  // Elements never overlap, so replacing them front to back gives what
  // replacing them from the last one does, in one pass.
  icu::UnicodeString output;
  std::vector<TtsPhoneticOverride> overrides;
  std::vector<int32_t> contentStarts;
  int32_t position = 0;
  for (const auto& element : elements) {
    output.append(input, position, element.begin - position);
    position = element.end;
    if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&element.type)) {
      output.append(unicode(sub->alias));
    } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&element.type)) {
      output.append(unicode(SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, sayAs->format)));
    } else if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&element.type)) {
      contentStarts.push_back(output.length());
      output.append(input, element.contentBegin, element.contentEnd - element.contentBegin);
      overrides.push_back({0, tokenizePhonemes(phoneme->ph), scalarTokens(phoneme->ph), phoneme->ph,
                           std::string(trimSpacesAndTabs(phoneme->content))});
    }
  }
  output.append(input, position, input.length() - position);

  const std::vector<std::int64_t> counts = wordCounts(output, contentStarts);
  for (std::size_t i = 0; i < overrides.size(); ++i) overrides[i].wordIndex = counts[i];
  // Overrides of one word keep the order they were made in: the later element first.
  std::reverse(overrides.begin(), overrides.end());
  std::stable_sort(overrides.begin(), overrides.end(),
                   [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
  return {utf8(output), std::move(overrides)};
}

}  // namespace kestrelvox::SSMLProcessor
