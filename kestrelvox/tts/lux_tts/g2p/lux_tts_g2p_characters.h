#pragma once

// Character helpers of the LuxTTS pronunciation front end; included by this
// folder's sources only.

#include <string>
#include <string_view>
#include <vector>

namespace kestrelvox::lux_g2p {

// The user-perceived characters (extended grapheme clusters) of UTF-8 text.
std::vector<std::string> characters(std::string_view utf8);

// Full Unicode case mappings, with a quick path for ASCII text.
std::string lower(std::string_view utf8);
std::string upper(std::string_view utf8);

// "’" (U+2019) read as "'".
std::string straightApostrophes(std::string_view utf8);

// Properties of a character's first scalar.
bool isLetter(std::string_view character);
bool isUppercase(std::string_view character);
bool isLowercase(std::string_view character);

// Membership of one-scalar characters in the converter's fixed sets.
bool isVowel(std::string_view character);      // "aeiouæɑɐɔəɛɜɪʊʌʉɒɚᵻ"
bool isStressMark(std::string_view character);  // "ˈ", "ˌ"
bool isVoiceless(std::string_view character);   // "ptkfθsʃ"
bool isSibilant(std::string_view character);    // "szʃʒ"

inline constexpr std::string_view kPrimaryStress = "\u02C8";
inline constexpr std::string_view kSecondaryStress = "\u02CC";

}  // namespace kestrelvox::lux_g2p
