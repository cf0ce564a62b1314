#pragma once

#include <string_view>

// Trimming of ASCII text: file lines, header fields, program output.
namespace platform::sys {

// The ASCII white space: space, tab, line feed, carriage return, vertical tab
// and form feed.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\r\v\f";
// `text` without the bytes of `characters` (ASCII) at either end. Bytes of
// other characters, UTF-8 sequences included, are never touched.
std::string_view trimAscii(std::string_view text, std::string_view characters = kAsciiWhitespace);

}  // namespace platform::sys
