#include "kestrelvox/tts/lux_tts/g2p/lux_tts_english_normalizer.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox::LuxTtsEnglishNormalizer {

namespace {

using Groups = std::vector<std::string>;

constexpr std::array<const char*, 20> kOnes{
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen",
};
constexpr std::array<const char*, 10> kTens{"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty",
                                            "ninety"};
constexpr std::array<std::pair<std::uint64_t, const char*>, 4> kScales{{
    {1000000000000ull, "trillion"},
    {1000000000ull, "billion"},
    {1000000ull, "million"},
    {1000ull, "thousand"},
}};

const icu::RegexPattern& compiled(const char16_t* pattern, std::uint32_t flags = 0) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  icu::RegexPattern* result = icu::RegexPattern::compile(icu::UnicodeString(pattern), flags, parseError, status);
  if (U_FAILURE(status)) throw std::logic_error("a fixed normalizer pattern did not compile");
  return *result;  // kept for the life of the process
}

struct NumberPatterns {
  const icu::RegexPattern& commaNumber = compiled(u"([0-9][0-9\\,]+[0-9])");
  const icu::RegexPattern& pounds = compiled(u"£([0-9\\,]*[0-9]+)");
  const icu::RegexPattern& dollars = compiled(u"\\$([0-9\\.\\,]*[0-9]+)");
  const icu::RegexPattern& fraction = compiled(u"([0-9]+)/([0-9]+)");
  const icu::RegexPattern& decimal = compiled(u"([0-9]+\\.[0-9]+)");
  const icu::RegexPattern& percent = compiled(u"([0-9\\.\\,]*[0-9]+%)");
  const icu::RegexPattern& ordinal = compiled(u"[0-9]+(st|nd|rd|th)");
  const icu::RegexPattern& number = compiled(u"[0-9]+");
};

const NumberPatterns& numberPatterns() {
  static const NumberPatterns patterns;
  return patterns;
}

struct Abbreviation {
  const icu::RegexPattern* pattern;
  icu::UnicodeString replacement;
};

// Never destroyed, like the patterns it points to: a list destroyed at exit
// would leave them unreachable, a leak to the leak checker.
const std::vector<Abbreviation>& abbreviations() {
  static const std::vector<Abbreviation>& list = *new std::vector<Abbreviation>([] {
    static constexpr std::pair<const char16_t*, const char16_t*> table[] = {
        {u"mrs", u"misess"},   {u"mr", u"mister"},     {u"dr", u"doctor"},      {u"st", u"saint"},
        {u"co", u"company"},   {u"jr", u"junior"},     {u"maj", u"major"},      {u"gen", u"general"},
        {u"drs", u"doctors"},  {u"rev", u"reverend"},  {u"lt", u"lieutenant"},  {u"hon", u"honorable"},
        {u"sgt", u"sergeant"}, {u"capt", u"captain"},  {u"esq", u"esquire"},    {u"ltd", u"limited"},
        {u"col", u"colonel"},  {u"ft", u"fort"},       {u"etc", u"et cetera"},  {u"btw", u"by the way"},
    };
    std::vector<Abbreviation> result;
    for (const auto& [key, replacement] : table) {
      const std::u16string expression = u"\\b" + std::u16string(key) + u"\\b";
      result.push_back({&compiled(expression.c_str(), UREGEX_CASE_INSENSITIVE), icu::UnicodeString(replacement)});
    }
    return result;
  }());
  return list;
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Every match of `pattern` in `text` replaced by transform(groups), the
// matches taken from the last to the first so earlier ranges stay valid; a
// group that took no part in a match is "".
std::string replace(const icu::RegexPattern& pattern, const std::string& text,
                    const std::function<std::string(const Groups&)>& transform) {
  icu::UnicodeString buffer = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(buffer, status));
  if (U_FAILURE(status)) return text;
  struct Match {
    int32_t start, end;
    Groups groups;
  };
  std::vector<Match> matches;
  while (matcher->find(status) && U_SUCCESS(status)) {
    Match match{matcher->start(status), matcher->end(status), {}};
    for (int32_t group = 0; group <= matcher->groupCount(); ++group) {
      match.groups.push_back(matcher->start(group, status) < 0 ? std::string() : toUtf8(matcher->group(group, status)));
    }
    matches.push_back(std::move(match));
  }
  if (matches.empty()) return text;
  icu::UnicodeString result = buffer;
  for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
    result.replace(match->start, match->end - match->start, icu::UnicodeString::fromUTF8(transform(match->groups)));
  }
  return toUtf8(result);
}

std::string withoutCharacter(std::string text, char character) {
  std::erase(text, character);
  return text;
}

std::string replacingAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t found = text.find(from, at);
    if (found == std::string_view::npos) {
      result.append(text.substr(at));
      break;
    }
    result.append(text.substr(at, found - at));
    result.append(to);
    at = found + from.size();
  }
  return result;
}

// The parts with a space before and after them.
std::string spaced(std::initializer_list<std::string_view> parts) {
  std::string result(" ");
  for (const std::string_view part : parts) result.append(part);
  result += ' ';
  return result;
}

// LuxTTS spells numbers its own way, which its front end's lexicon and
// phrases expect: hyphenated tens ("twenty-one"), no "and", ", " between the
// scale parts and scales only up to trillion. textnorm's English speller
// (textnorm/src/tn/en/number_speller.h) writes the spoken form of
// normalization instead (no hyphens, no commas, scales to quintillion), so
// the two stay apart on purpose.
std::string unsignedWords(std::uint64_t n) {
  if (n < 20) return kOnes[n];
  if (n < 100) {
    std::string words = kTens[n / 10];
    if (n % 10 != 0) words += std::string("-") + kOnes[n % 10];
    return words;
  }
  if (n < 1000) {
    std::string words = std::string(kOnes[n / 100]) + " hundred";
    if (n % 100 != 0) {
      words += ' ';
      words += unsignedWords(n % 100);
    }
    return words;
  }
  std::string words;
  std::uint64_t remainder = n;
  for (const auto& [value, name] : kScales) {
    if (remainder < value) continue;
    if (!words.empty()) words += ", ";
    words += unsignedWords(remainder / value) + " " + name;
    remainder %= value;
  }
  if (remainder != 0) {
    words += ", ";
    words += unsignedWords(remainder);
  }
  return words;
}

}  // namespace

std::string mapPunctuations(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"\uFF0C", ","}, {"\u3002", "."}, {"\uFF01", "!"}, {"\uFF1F", "?"}, {"\uFF1B", ";"},
      {"\uFF1A", ":"}, {"\u3001", ","}, {"\u2018", "'"}, {"\u201C", "\""}, {"\u201D", "\""},
      {"\u2019", "'"}, {"\u22EF", "\u2026"}, {"\u00B7\u00B7\u00B7", "\u2026"}, {"\u30FB\u30FB\u30FB", "\u2026"},
      {"...", "\u2026"},
  };
  std::string result(text);
  for (const auto& [from, to] : table) result = replacingAll(result, from, to);
  return result;
}

std::string expandAbbreviations(std::string_view text) {
  icu::UnicodeString buffer = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (const Abbreviation& abbreviation : abbreviations()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(abbreviation.pattern->matcher(buffer, status));
    if (U_FAILURE(status)) continue;
    icu::UnicodeString replaced = matcher->replaceAll(abbreviation.replacement, status);
    if (U_SUCCESS(status)) buffer = replaced;
  }
  return toUtf8(buffer);
}

std::string normalize(std::string_view text) {
  return normalizeNumbers(expandAbbreviations(mapPunctuations(text)));
}

std::string cardinalWords(std::int64_t n) {
  if (n < 0) return std::string("minus ").append(unsignedWords(0 - static_cast<std::uint64_t>(n)));
  return unsignedWords(static_cast<std::uint64_t>(n));
}

std::string ordinalize(std::string_view words) {
  static constexpr std::pair<std::string_view, std::string_view> irregular[] = {
      {"one", "first"}, {"two", "second"}, {"three", "third"}, {"five", "fifth"},
      {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"},
  };
  const std::size_t separator = words.find_last_of(" -");
  const std::string_view prefix = separator == std::string_view::npos ? std::string_view() : words.substr(0, separator + 1);
  const std::string_view last = separator == std::string_view::npos ? words : words.substr(separator + 1);
  for (const auto& [cardinal, ordinal] : irregular) {
    if (last == cardinal) return std::string(prefix) + std::string(ordinal);
  }
  if (last.ends_with('y')) return std::string(prefix) + std::string(last.substr(0, last.size() - 1)) + "ieth";
  return std::string(prefix) + std::string(last) + "th";
}

std::string ordinalWords(std::string_view text) {
  const std::u32string scalars = unicodeScalars(text);
  std::size_t digits = 0;
  while (digits < scalars.size()) {
    const std::int8_t type = u_charType(static_cast<UChar32>(scalars[digits]));
    if (type != U_DECIMAL_DIGIT_NUMBER && type != U_LETTER_NUMBER && type != U_OTHER_NUMBER) break;
    ++digits;
  }
  if (digits == 0) return std::string(text);
  const std::optional<std::int64_t> value = parseInt64(utf8FromScalars(std::u32string_view(scalars).substr(0, digits)));
  if (!value) return std::string(text);
  return ordinalize(cardinalWords(*value));
}

std::string expandFraction(std::int64_t numerator, std::int64_t denominator) {
  if (numerator == 1 && denominator == 2) return " one half ";
  if (numerator == 1 && denominator == 4) return " one quarter ";
  if (denominator == 4) return spaced({cardinalWords(numerator), " quarters"});
  if (denominator == 2) return spaced({cardinalWords(numerator), " halves"});
  return spaced({cardinalWords(numerator), " ", ordinalize(cardinalWords(denominator))});
}

std::string expandNumber(std::int64_t n) {
  if (n == 2000) return " two thousand ";
  if (n > 2000 && n < 2010) return spaced({"two thousand ", cardinalWords(n % 100)});
  if (n > 1000 && n < 3000) {
    const std::int64_t h = n / 100;
    const std::int64_t r = n % 100;
    if (r == 0) return spaced({cardinalWords(h), " hundred"});
    if (r < 10) return spaced({cardinalWords(h), " oh ", cardinalWords(r)});
    return spaced({cardinalWords(h), " ", cardinalWords(r)});
  }
  return spaced({cardinalWords(n)});
}

std::string expandDollars(std::string_view amount) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t dot = amount.find('.', start);
    pieces.push_back(amount.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() > 2) return spaced({amount, " dollars"});
  const std::int64_t dollars = parseInt64(pieces[0]).value_or(0);
  const std::int64_t cents = pieces.size() > 1 ? parseInt64(pieces[1]).value_or(0) : 0;
  const std::string_view dollarUnit = dollars == 1 ? "dollar" : "dollars";
  const std::string_view centUnit = cents == 1 ? "cent" : "cents";
  if (dollars != 0 && cents != 0) {
    return spaced({std::to_string(dollars), " ", dollarUnit, ", ", std::to_string(cents), " ", centUnit});
  }
  if (dollars != 0) return spaced({std::to_string(dollars), " ", dollarUnit});
  if (cents != 0) return spaced({std::to_string(cents), " ", centUnit});
  return " zero dollars ";
}

std::string normalizeNumbers(std::string_view input) {
  const NumberPatterns& patterns = numberPatterns();
  const auto integerOr = [](const std::string& digits, std::int64_t fallback) {
    return parseInt64(digits).value_or(fallback);
  };
  std::string text(input);
  text = replace(patterns.commaNumber, text, [](const Groups& g) { return withoutCharacter(g[1], ','); });
  text = replace(patterns.pounds, text, [](const Groups& g) { return g[1] + " pounds"; });
  text = replace(patterns.dollars, text, [](const Groups& g) { return expandDollars(g[1]); });
  text = replace(patterns.fraction, text,
                 [&](const Groups& g) { return expandFraction(integerOr(g[1], 0), integerOr(g[2], 1)); });
  text = replace(patterns.decimal, text, [](const Groups& g) { return replacingAll(g[1], ".", " point "); });
  text = replace(patterns.percent, text, [](const Groups& g) { return replacingAll(g[1], "%", " percent"); });
  text = replace(patterns.ordinal, text, [](const Groups& g) { return spaced({ordinalWords(g[0])}); });
  text = replace(patterns.number, text, [&](const Groups& g) { return expandNumber(integerOr(g[0], 0)); });
  return text;
}

}  // namespace kestrelvox::LuxTtsEnglishNormalizer
