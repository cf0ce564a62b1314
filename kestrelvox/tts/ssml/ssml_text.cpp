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

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

const icu::RegexPattern* compile(const char16_t* pattern, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  icu::RegexPattern* compiled = icu::RegexPattern::compile(icu::UnicodeString(pattern), flags, parseError, status);
  if (U_FAILURE(status)) throw std::logic_error("a fixed regular expression did not compile");
  return compiled;
}

}  // namespace kestrelvox::ssml_text
