#include "kestrelvox/tts/supertonic3/pipeline/preprocess/supertonic3_unicode_processor.h"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <utility>

#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/supertonic3/supertonic3_constants.h"
#include "kestrelvox/tts/supertonic3/supertonic3_error.h"

namespace kestrelvox {

namespace {

// Emoji and pictographs, bounds inclusive.
constexpr std::array<std::pair<char32_t, char32_t>, 8> removedRanges{{
    {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF},
    {0x1F700, 0x1F7FF},
    {0x1F800, 0x1F9FF},
    {0x1FA00, 0x1FAFF},
    {0x2600, 0x26FF},
    {0x2700, 0x27BF},
    {0x1F1E6, 0x1F1FF},
}};

bool removed(char32_t c) {
  for (const auto& [low, high] : removedRanges) {
    if (c >= low && c <= high) return true;
  }
  return false;
}

// The typographic symbols and their replacements, and the decorative
// symbols, which are dropped. Each maps one scalar to text that none of the
// others touches, so one pass gives what replacing them one after the
// other would.
enum class Symbol { keep, drop, hyphen, space, doubleQuote, apostrophe };

Symbol symbol(char32_t c) {
  switch (c) {
    case 0x2013:  // en dash
    case 0x2011:  // non-breaking hyphen
    case 0x2014:  // em dash
      return Symbol::hyphen;
    case U'_':
    case U'[':
    case U']':
    case U'|':
    case U'/':
    case U'#':
    case 0x2192:  // rightwards arrow
    case 0x2190:  // leftwards arrow
      return Symbol::space;
    case 0x201C:
    case 0x201D:
      return Symbol::doubleQuote;
    case 0x2018:
    case 0x2019:
    case 0x00B4:  // acute accent
    case U'`':
      return Symbol::apostrophe;
    case 0x2665:  // black heart suit
    case 0x2606:  // white star
    case 0x2661:  // white heart suit
    case 0x00A9:  // copyright sign
    case U'\\':
      return Symbol::drop;
    default:
      return Symbol::keep;
  }
}

// Marks after which no full stop is added.
constexpr std::u32string_view closingMarks =
    U".!?;:,'\"\u201C\u201D\u2018\u2019)]}\u2026\u3002\u300D\u300F\u3011\u3009\u300B\u203A\u00BB";

// Every occurrence of `from`, left to right, without looking at the
// replacement again.
void replaceAll(std::u32string& text, std::u32string_view from, std::u32string_view to) {
  std::size_t position = text.find(from);
  if (position == std::u32string::npos) return;
  std::u32string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (position != std::u32string::npos) {
    out.append(text, start, position - start);
    out.append(to);
    start = position + from.size();
    position = text.find(from, start);
  }
  out.append(text, start);
  text = std::move(out);
}

const icu::RegexPattern& whitespaceRuns() {
  static const icu::RegexPattern* const pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    icu::RegexPattern* compiled = icu::RegexPattern::compile(u"\\s+", 0, parseError, status);
    if (U_FAILURE(status)) throw std::logic_error("a fixed regular expression did not compile");
    return compiled;
  }();
  return *pattern;
}

std::u32string collapseWhitespace(const std::u32string& text) {
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::RegexMatcher> matcher(whitespaceRuns().matcher(input, status));
  const icu::UnicodeString collapsed = U_SUCCESS(status) ? matcher->replaceAll(u" ", status) : input;
  std::u32string out;
  out.reserve(static_cast<std::size_t>(collapsed.length()));
  for (int32_t i = 0; i < collapsed.length(); i = collapsed.moveIndex32(i, 1)) {
    out.push_back(static_cast<char32_t>(collapsed.char32At(i)));
  }
  return out;
}

}  // namespace

Supertonic3UnicodeProcessor::Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer)
    : indexer_(std::move(indexer)) {}

std::u32string Supertonic3UnicodeProcessor::preprocessScalars(std::string_view text, std::string_view lang) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString decomposed;
  if (U_SUCCESS(status)) decomposed = nfkd->normalize(input, status);
  if (U_FAILURE(status)) decomposed = input;

  std::u32string s;
  s.reserve(static_cast<std::size_t>(decomposed.length()));
  for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    const auto c = static_cast<char32_t>(decomposed.char32At(i));
    if (removed(c)) continue;
    switch (symbol(c)) {
      case Symbol::keep: s.push_back(c); break;
      case Symbol::drop: break;
      case Symbol::hyphen: s.push_back(U'-'); break;
      case Symbol::space: s.push_back(U' '); break;
      case Symbol::doubleQuote: s.push_back(U'"'); break;
      case Symbol::apostrophe: s.push_back(U'\''); break;
    }
  }

  replaceAll(s, U"@", U" at ");
  replaceAll(s, U"e.g.,", U"for example, ");
  replaceAll(s, U"i.e.,", U"that is, ");
  for (const std::u32string_view spaced : {U" ,", U" .", U" !", U" ?", U" ;", U" :", U" '"}) {
    replaceAll(s, spaced, spaced.substr(1));
  }
  for (const auto& [doubled, single] : {std::pair{U"\"\"", U"\""}, std::pair{U"''", U"'"}, std::pair{U"``", U"`"}}) {
    while (s.find(doubled) != std::u32string::npos) replaceAll(s, doubled, single);
  }
  s = collapseWhitespace(s);

  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && isUnicodeWhitespace(s[begin])) ++begin;
  while (end > begin && isUnicodeWhitespace(s[end - 1])) --end;

  std::u32string tagged;
  tagged.reserve(end - begin + 2 * lang.size() + 6);
  tagged += U'<';
  for (const char c : lang) tagged += static_cast<char32_t>(static_cast<unsigned char>(c));
  tagged += U'>';
  tagged.append(s, begin, end - begin);
  if (end > begin && closingMarks.find(s[end - 1]) == std::u32string_view::npos) tagged += U'.';
  tagged += U"</";
  for (const char c : lang) tagged += static_cast<char32_t>(static_cast<unsigned char>(c));
  tagged += U'>';
  return tagged;
}

std::string Supertonic3UnicodeProcessor::preprocess(std::string_view text, std::string_view lang) {
  return utf8FromScalars(preprocessScalars(text, lang));
}

std::vector<std::vector<float>> Supertonic3UnicodeProcessor::mask(const std::vector<std::int64_t>& lengths,
                                                                  std::int64_t maxLen) {
  const auto width = static_cast<std::size_t>(std::max<std::int64_t>(maxLen, 0));
  std::vector<std::vector<float>> rows;
  rows.reserve(lengths.size());
  for (const std::int64_t length : lengths) {
    std::vector<float>& row = rows.emplace_back(width, 0.0f);
    std::fill_n(row.begin(), std::clamp<std::int64_t>(length, 0, static_cast<std::int64_t>(width)), 1.0f);
  }
  return rows;
}

Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(
    const std::vector<std::string>& texts, const std::vector<std::string>& languages) const {
  if (texts.size() != languages.size()) {
    throw std::invalid_argument("Supertonic3UnicodeProcessor::encode: " + std::to_string(texts.size()) +
                                " texts but " + std::to_string(languages.size()) + " languages");
  }
  constexpr std::size_t width = Supertonic3Constants::textTFixed;
  Encoded encoded;
  std::vector<std::int64_t> lengths;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!Supertonic3Constants::isAvailableLanguage(languages[i])) {
      throw Supertonic3Error::unsupportedLanguage(languages[i]);
    }
    const std::u32string scalars = preprocessScalars(texts[i], languages[i]);
    const std::size_t length = std::min(scalars.size(), width);
    std::vector<std::int64_t>& row = encoded.ids.emplace_back(width, 0);
    for (std::size_t p = 0; p < length; ++p) {
      const auto value = static_cast<std::size_t>(scalars[p]);
      row[p] = value < indexer_.size() ? indexer_[value] : -1;
    }
    lengths.push_back(static_cast<std::int64_t>(length));
  }
  encoded.mask = mask(lengths, static_cast<std::int64_t>(width));
  return encoded;
}

}  // namespace kestrelvox
