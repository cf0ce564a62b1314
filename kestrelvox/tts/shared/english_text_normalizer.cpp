#include "kestrelvox/tts/shared/english_text_normalizer.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/shared/nemo_text_normalizer.h"
#include "kestrelvox/tts/ssml/say_as_interpreter.h"

namespace kestrelvox::EnglishTextNormalizer {
namespace {

using Captures = std::vector<std::string>;
using Rewrite = std::function<std::optional<std::string>(const Captures&)>;

const icu::RegexPattern& compiled(const char16_t* literal) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  icu::RegexPattern* pattern = icu::RegexPattern::compile(icu::UnicodeString(literal), 0, parseError, status);
  // The literals below are fixed; one that does not compile is a bug.
  if (U_FAILURE(status) || pattern == nullptr) std::abort();
  return *pattern;
}

// Kept for the life of the process: the matchers of any thread read them.
const icu::RegexPattern& meridiemTimeRegex() {
  static const icu::RegexPattern& pattern = compiled(
      u"(?<![A-Za-z0-9.,:])(1[0-2]|[1-9]):([0-5][0-9])\\s*([AaPp])(?:\\.[Mm]\\.?|[Mm])(?![A-Za-z])");
  return pattern;
}
const icu::RegexPattern& decadeRegex() {
  static const icu::RegexPattern& pattern = compiled(u"(?<![A-Za-z0-9.,:])'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9])");
  return pattern;
}
const icu::RegexPattern& decimalRegex() {
  static const icu::RegexPattern& pattern =
      compiled(u"(?<![A-Za-z0-9.,:])([0-9]+)\\.([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9])");
  return pattern;
}
const icu::RegexPattern& ordinalRegex() {
  static const icu::RegexPattern& pattern = compiled(u"(?<![A-Za-z0-9.,:])([0-9]+)(st|nd|rd|th)(?![A-Za-z])");
  return pattern;
}
const icu::RegexPattern& leadingZeroRegex() {
  static const icu::RegexPattern& pattern =
      compiled(u"(?<![A-Za-z0-9.,:])(0[0-9]+)(?![A-Za-z0-9])(?![.,:][0-9])");
  return pattern;
}
const icu::RegexPattern& yearRegex() {
  static const icu::RegexPattern& pattern =
      compiled(u"(?<![A-Za-z0-9.,:])([0-9]{4})(?![A-Za-z0-9])(?![.,:][0-9])");
  return pattern;
}
const icu::RegexPattern& cardinalRegex() {
  static const icu::RegexPattern& pattern = compiled(u"(?<![A-Za-z0-9.,:])([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9])");
  return pattern;
}

std::string utf8(const icu::UnicodeString& text, int32_t start, int32_t end) {
  std::string out;
  text.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

// Every match of `regex` in `text`, found before any is replaced, each
// replaced by what `rewrite` makes of its captures (group 0 the whole match,
// a group that took no part empty); a refused match stays as written.
std::string apply(const icu::RegexPattern& regex, std::string_view text, const Rewrite& rewrite) {
  const icu::UnicodeString whole =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::RegexMatcher> matcher(regex.matcher(whole, status));
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  int32_t copied = 0;
  bool matched = false;
  const int32_t groups = matcher->groupCount();
  while (matcher->find(status) && U_SUCCESS(status)) {
    matched = true;
    Captures captures;
    captures.reserve(static_cast<std::size_t>(groups) + 1);
    for (int32_t g = 0; g <= groups; ++g) {
      const int32_t start = matcher->start(g, status);
      captures.push_back(start < 0 ? std::string() : utf8(whole, start, matcher->end(g, status)));
    }
    const std::optional<std::string> replacement = rewrite(captures);
    if (!replacement) continue;
    const int32_t start = matcher->start(status);
    out += utf8(whole, copied, start);
    out += *replacement;
    copied = matcher->end(status);
  }
  if (!matched) return std::string(text);
  out += utf8(whole, copied, whole.length());
  return out;
}

std::string interpret(std::string_view content, std::string_view kind) {
  return SayAsInterpreter::interpret(content, kind, std::nullopt);
}

// The spell-out words are hyphenated ("twenty-five"); the phonemizers want
// the words apart.
std::string withoutHyphens(std::string words) {
  std::replace(words.begin(), words.end(), '-', ' ');
  return words;
}

// Words for a rewrite, or none when a number character is left in them (the
// interpreter hands back what it cannot read).
std::optional<std::string> spoken(std::string words) {
  if (containsDigit(words)) return std::nullopt;
  return words;
}

std::optional<std::int64_t> decimal(std::string_view digits) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::string> spellMeridiemTime(const Captures& c) {
  const auto words = spoken(withoutHyphens(interpret(c[1] + ":" + c[2], "time")));
  if (!words) return std::nullopt;
  return *words + (c[3] == "p" || c[3] == "P" ? " p m" : " a m");
}

std::optional<std::string> spellDecade(const Captures& c) {
  const std::string& digits = c[1];
  if (digits.empty() || digits.back() != '0') return std::nullopt;
  const auto value = decimal(digits);
  if (!value || *value == 0) return std::nullopt;
  const auto words = spoken(withoutHyphens(interpret(digits, digits.size() == 4 ? "year" : "cardinal")));
  if (!words || words->empty()) return std::nullopt;
  return pluralizeLastWord(*words);
}

std::optional<std::string> spellDecimal(const Captures& c) {
  const auto integer = spoken(withoutHyphens(interpret(c[1], "cardinal")));
  if (!integer) return std::nullopt;
  const auto fraction = spoken(interpret(c[2], "digits"));
  if (!fraction) return std::nullopt;
  return *integer + " point " + *fraction;
}

std::optional<std::string> spellOrdinal(const Captures& c) {
  const auto n = decimal(c[1]);
  if (!n) return std::nullopt;
  const std::int64_t lastTwo = *n % 100;
  const std::int64_t last = *n % 10;
  const char* expected = (lastTwo >= 11 && lastTwo <= 13) ? "th"
                         : last == 1                      ? "st"
                         : last == 2                      ? "nd"
                         : last == 3                      ? "rd"
                                                          : "th";
  if (lowercased(c[2]) != expected) return std::nullopt;
  return spoken(withoutHyphens(interpret(c[1], "ordinal")));
}

std::optional<std::string> spellLeadingZeros(const Captures& c) { return spoken(interpret(c[1], "digits")); }

std::optional<std::string> spellYear(const Captures& c) {
  const auto year = decimal(c[1]);
  if (!year || *year < 1000 || *year > 2099) return std::nullopt;
  return spoken(withoutHyphens(interpret(c[1], "year")));
}

std::optional<std::string> spellCardinal(const Captures& c) {
  return spoken(withoutHyphens(interpret(c[1], "cardinal")));
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string normalizeForFrontend(std::string_view text) {
  // The grammars answer the input itself when they read nothing in it (or
  // the library returns nothing): either way the cascade decides.
  std::string grammar = NemoTextNormalizer::normalize(text, NemoTextNormalizer::Language::english);
  if (!canonicallyEqual(grammar, text)) return grammar;
  return normalize(text);
}

std::string normalize(std::string_view text) {
  std::string out = apply(meridiemTimeRegex(), text, spellMeridiemTime);
  out = apply(decadeRegex(), out, spellDecade);
  out = apply(decimalRegex(), out, spellDecimal);
  out = apply(ordinalRegex(), out, spellOrdinal);
  out = apply(leadingZeroRegex(), out, spellLeadingZeros);
  out = apply(yearRegex(), out, spellYear);
  return apply(cardinalRegex(), out, spellCardinal);
}

bool containsDigit(std::string_view text) {
  for (const std::string& cluster : graphemeClusters(text)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(cluster.data());
    int32_t i = 0;
    UChar32 first = 0;
    U8_NEXT(bytes, i, static_cast<int32_t>(cluster.size()), first);
    if (first >= 0 && u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) != U_NT_NONE) return true;
  }
  return false;
}

std::string pluralizeLastWord(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  if (words.empty()) return std::string(text);
  std::string out;
  for (std::size_t w = 0; w + 1 < words.size(); ++w) {
    out += words[w];
    out += ' ';
  }
  const std::string_view last = words.back();
  if (last.ends_with('y')) {
    out += last.substr(0, last.size() - 1);
    out += "ies";
  } else {
    out += last;
    out += 's';
  }
  return out;
}

}  // namespace kestrelvox::EnglishTextNormalizer
