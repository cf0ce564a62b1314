#pragma once

#include <optional>
#include <string>
#include <string_view>

// Character helpers of the Mandarin front end; included by this folder's
// sources only.
namespace kestrelvox::mandarin_text {

// The first Unicode scalar of a character (U+FFFD for empty or malformed
// text).
char32_t firstScalar(std::string_view character);

// The one scalar a character is under canonical equivalence (its NFC form),
// or none when that form has several.
std::optional<char32_t> soleScalar(std::string_view character);

// A character in NFC, without normalizing the common single-scalar case.
std::string nfcCharacter(std::string_view character);


}  // namespace kestrelvox::mandarin_text
