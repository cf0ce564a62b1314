#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "textnorm/src/text/number_text.h"

// Spoken English number words to values: the number reader of every inverse
// tagger, and the cardinal tagger itself.
namespace textnorm::itn::en::cardinal {

using text::Int128;

// A reader takes a text and yields its value, or none.
using Reader = std::optional<Int128> (*)(std::string_view);

// The value of a spoken number (*two hundred five*, *one oh seven*).
std::optional<Int128> words_to_number(std::string_view text);
// The grammar of scales over lower-case words without "a" and "and".
std::optional<Int128> grammatical_words_to_number(std::span<const std::string_view> words);
// Numbers read as runs of digit groups (*seven forty seven* is 747).
std::optional<Int128> words_to_number_aviation(std::string_view text);
// '0' to '9' for "o", "oh", "zero", "one" ... "nine"; none for anything else.
std::optional<char> single_digit_char(std::string_view word);
// The value of a scale word ("hundred", "thousand", ..., "lakh", "crore").
std::optional<Int128> scale_value(std::string_view word);
// Removes a leading "minus " or "negative " from lower-case `text`; whether
// one was there.
bool take_sign(std::string_view& text);
// The cardinal tagger: the digits of the whole text, or none.
std::optional<std::string> parse_with_reading(std::string_view text, Reader reader);

}  // namespace textnorm::itn::en::cardinal
