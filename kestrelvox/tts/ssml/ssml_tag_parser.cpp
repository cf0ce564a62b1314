#include "kestrelvox/tts/ssml/ssml_tag_parser.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrelvox/tts/ssml/ssml_elements.h"
#include "kestrelvox/tts/ssml/ssml_text.h"

namespace kestrelvox {
namespace ssml_elements {
namespace {

// \s of the patterns: [\t\n\f\r\p{Z}].
bool isPatternSpace(char16_t c) {
  return c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r' || (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0;
}

// Whether `name` (lower-case ASCII) stands at `at`, compared as the
// case-insensitive patterns compare: each code unit case-folded. None of the
// names holds a sequence that a full case folding could produce from one
// character, so folding unit by unit gives the same matches.
bool namedAt(const char16_t* s, int32_t length, int32_t at, std::u16string_view name) {
  if (at < 0 || length - at < static_cast<int32_t>(name.size())) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (static_cast<char16_t>(u_foldCase(s[at + static_cast<int32_t>(i)], U_FOLD_CASE_DEFAULT)) != name[i]) {
      return false;
    }
  }
  return true;
}

struct Found {
  int32_t begin, end, attributesBegin, attributesEnd, contentBegin, contentEnd;
};

// All matches of `<NAME\s+([^>]+)>([^<]*)</NAME>`, left to right, each
// search going on after the previous match, in one pass over the text:
// [^>]+ can only end at the first ">" after the name and [^<]* only at the
// first "<" after that, so each candidate is decided without backtracking,
// and the two searches only move forward.
std::vector<Found> matches(const icu::UnicodeString& text, std::u16string_view name) {
  std::vector<Found> found;
  const char16_t* s = text.getBuffer();
  const int32_t n = text.length();
  const auto nameLength = static_cast<int32_t>(name.size());
  int32_t greater = 0;  // the first ">" at or after the last name's end
  int32_t less = 0;     // the first "<" at or after the last content's start
  int32_t i = 0;
  while (i < n) {
    if (s[i] != u'<' || !namedAt(s, n, i + 1, name)) {
      ++i;
      continue;
    }
    const int32_t nameEnd = i + 1 + nameLength;
    int32_t spaces = 0;
    while (nameEnd + spaces < n && isPatternSpace(s[nameEnd + spaces])) ++spaces;
    if (spaces == 0) {
      ++i;
      continue;
    }
    if (greater < nameEnd) {
      greater = nameEnd;
      while (greater < n && s[greater] != u'>') ++greater;
    }
    if (greater == n) break;  // no ">" after here: no later element either
    // \s+ gives back one blank when nothing else stands before the ">".
    if (greater - nameEnd < 2) {
      ++i;
      continue;
    }
    const int32_t attributesBegin = nameEnd + std::min(spaces, greater - nameEnd - 1);
    const int32_t contentBegin = greater + 1;
    if (less < contentBegin) {
      less = contentBegin;
      while (less < n && s[less] != u'<') ++less;
    }
    if (less == n) break;  // no "<" after here: no later closing tag either
    const int32_t closeEnd = less + 3 + nameLength;
    if (less + 1 < n && s[less + 1] == u'/' && namedAt(s, n, less + 2, name) && closeEnd <= n &&
        s[closeEnd - 1] == u'>') {
      found.push_back({i, closeEnd, attributesBegin, greater, contentBegin, less});
      i = closeEnd;
    } else {
      ++i;
    }
  }
  return found;
}

const icu::RegexPattern& attributePattern(int which) {
  constexpr uint32_t flags = UREGEX_CASE_INSENSITIVE;
  static const icu::RegexPattern* patterns[] = {
      ssml_text::compile(u"\\bph\\s*=\\s*[\"']([^\"']*)[\"']", flags),
      ssml_text::compile(u"\\balphabet\\s*=\\s*[\"']([^\"']*)[\"']", flags),
      ssml_text::compile(u"\\balias\\s*=\\s*[\"']([^\"']*)[\"']", flags),
      ssml_text::compile(u"\\binterpret-as\\s*=\\s*[\"']([^\"']*)[\"']", flags),
      ssml_text::compile(u"\\bformat\\s*=\\s*[\"']([^\"']*)[\"']", flags),
  };
  return *patterns[which];
}
enum Attribute { ph = 0, alphabet = 1, alias = 2, interpretAs = 3, format = 4 };

std::string utf8(const icu::UnicodeString& text) {
  std::string result;
  return text.toUTF8String(result);
}

// The value of the first match of an attribute pattern in the attribute text.
std::optional<std::string> attribute(const icu::UnicodeString& attributes, Attribute which) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(attributePattern(which).matcher(attributes, status));
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString value = matcher->group(1, status);
  if (U_FAILURE(status)) return std::nullopt;
  return utf8(value);
}

}  // namespace

std::vector<Element> find(const icu::UnicodeString& text) {
  std::vector<Element> elements;
  const auto add = [&](std::u16string_view name, auto read) {
    for (const Found& match : matches(text, name)) {
      const icu::UnicodeString attributes =
          text.tempSubString(match.attributesBegin, match.attributesEnd - match.attributesBegin);
      const std::string content = utf8(text.tempSubString(match.contentBegin, match.contentEnd - match.contentBegin));
      if (auto type = read(attributes, content)) {
        elements.push_back({std::move(*type), match.begin, match.end, match.contentBegin, match.contentEnd});
      }
    }
  };
  using Type = std::optional<SSMLParsedTag::TagType>;
  add(u"phoneme", [](const icu::UnicodeString& attributes, const std::string& content) -> Type {
    auto ph = attribute(attributes, Attribute::ph);
    if (!ph) return std::nullopt;
    return SSMLParsedTag::Phoneme{attribute(attributes, Attribute::alphabet).value_or("ipa"), std::move(*ph), content};
  });
  add(u"sub", [](const icu::UnicodeString& attributes, const std::string& content) -> Type {
    auto alias = attribute(attributes, Attribute::alias);
    if (!alias) return std::nullopt;
    return SSMLParsedTag::Sub{std::move(*alias), content};
  });
  add(u"say-as", [](const icu::UnicodeString& attributes, const std::string& content) -> Type {
    auto kind = attribute(attributes, Attribute::interpretAs);
    if (!kind) return std::nullopt;
    return SSMLParsedTag::SayAs{std::move(*kind), attribute(attributes, Attribute::format), content};
  });
  std::sort(elements.begin(), elements.end(), [](const Element& a, const Element& b) { return a.begin < b.begin; });
  return elements;
}

}  // namespace ssml_elements

namespace SSMLTagParser {

std::vector<SSMLParsedTag> parse(std::string_view text) {
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const std::vector<ssml_elements::Element> elements = ssml_elements::find(unicode);

  // UTF-16 offsets to byte offsets of the input in one walk: an ill-formed
  // sequence became one U+FFFD, as ICU's conversion makes it.
  std::vector<int32_t> wanted;
  wanted.reserve(elements.size() * 2);
  for (const auto& element : elements) {
    wanted.push_back(element.begin);
    wanted.push_back(element.end);
  }
  std::vector<std::size_t> bytes(wanted.size());
  std::size_t byte = 0;
  int32_t unit = 0;
  for (std::size_t w = 0; w < wanted.size(); ++w) {
    while (unit < wanted[w] && byte < text.size()) {
      UChar32 c = 0;
      U8_NEXT(text.data(), byte, text.size(), c);
      unit += c < 0 ? 1 : U16_LENGTH(c);
    }
    bytes[w] = byte;
  }

  std::vector<SSMLParsedTag> tags;
  tags.reserve(elements.size());
  for (std::size_t i = elements.size(); i-- > 0;) {
    tags.push_back({elements[i].type, {bytes[2 * i], bytes[2 * i + 1]}});
  }
  return tags;
}

}  // namespace SSMLTagParser
}  // namespace kestrelvox
