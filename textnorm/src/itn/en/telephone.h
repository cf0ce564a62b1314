#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spoken digit runs: telephone numbers, dotted digit groups, social security
// numbers and short codes spelled letter by letter (*r t x forty ninety* →
// *RTX 4090*).
namespace textnorm::itn::en::telephone {

std::optional<std::string> parse(std::string_view text);
// A telephone number with an optional "plus" country code; `text` is
// lower-case and trimmed.
std::optional<std::string> parse_phone_number(std::string_view text);
std::optional<std::string> parse_digit_sequence_with_double(std::string_view text);

std::optional<char> word_to_digit(std::string_view word);
bool is_teen_word(std::string_view word);
bool is_tens_word(std::string_view word);
bool has_scale_words(std::string_view text);
bool should_uppercase_abbrev(std::string_view letters);

}  // namespace textnorm::itn::en::telephone
