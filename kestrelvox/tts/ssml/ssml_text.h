#pragma once

// Small text helpers of the say-as readings and the markup subset; included
// by this folder's sources only.

#include <unicode/regex.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrelvox::ssml_text {

// The first code point of UTF-8 text; none for empty text or an invalid
// first sequence.
std::optional<char32_t> firstCodePoint(std::string_view utf8);

// The pieces of `text` between the `separator` bytes, empty pieces dropped.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator);

// A pattern compiled once by its caller and kept for the process; a literal
// that does not compile is a programming error and throws.
const icu::RegexPattern* compile(const char16_t* pattern, uint32_t flags);

}  // namespace kestrelvox::ssml_text
