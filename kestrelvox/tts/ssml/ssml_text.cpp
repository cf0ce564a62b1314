#include "kestrelvox/tts/ssml/ssml_text.h"

#include <unicode/utf8.h>

#include <stdexcept>

namespace kestrelvox::ssml_text {

std::optional<char32_t> firstCodePoint(std::string_view utf8) {
  if (utf8.empty()) return std::nullopt;
  std::size_t index = 0;
  UChar32 c = 0;
  U8_NEXT(utf8.data(), index, utf8.size(), c);
  if (c < 0) return std::nullopt;
  return static_cast<char32_t>(c);
}

std::string_view trimBlanks(std::string_view utf8) {
  std::size_t begin = utf8.size();
  std::size_t end = 0;
  std::size_t index = 0;
  while (index < utf8.size()) {
    const std::size_t start = index;
    UChar32 c = 0;
    U8_NEXT(utf8.data(), index, utf8.size(), c);
    if (c >= 0 && isBlank(c)) continue;
    if (begin == utf8.size()) begin = start;
    end = index;
  }
  if (begin >= end) return utf8.substr(0, 0);
  return utf8.substr(begin, end - begin);
}

const icu::RegexPattern* compile(const char16_t* pattern, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  icu::RegexPattern* compiled = icu::RegexPattern::compile(icu::UnicodeString(pattern), flags, parseError, status);
  if (U_FAILURE(status)) throw std::logic_error("a fixed regular expression did not compile");
  return compiled;
}

}  // namespace kestrelvox::ssml_text
