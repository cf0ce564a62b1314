#include "kestrelvox/tts/lux_tts/g2p/lux_tts_g2p_characters.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox::lux_g2p {

namespace {

bool isAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The first scalar, or -1.
UChar32 firstScalar(std::string_view text) {
  if (text.empty()) return -1;
  std::size_t index = 0;
  UChar32 c = 0;
  U8_NEXT(text.data(), index, text.size(), c);
  return c;
}

bool oneScalarIn(std::string_view character, std::u32string_view set) {
  std::size_t index = 0;
  UChar32 c = 0;
  U8_NEXT(character.data(), index, character.size(), c);
  return c >= 0 && index == character.size() && set.find(static_cast<char32_t>(c)) != std::u32string_view::npos;
}

}  // namespace

std::vector<std::string> characters(std::string_view utf8) {
  // Scalars that never join a neighbour (grapheme break property "Other")
  // are characters of their own; anything else goes through the full rules.
  std::vector<std::string> result;
  std::size_t index = 0;
  while (index < utf8.size()) {
    const std::size_t start = index;
    UChar32 c = 0;
    U8_NEXT(utf8.data(), index, utf8.size(), c);
    if (c < 0 || u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) != U_GCB_OTHER) return graphemeClusters(utf8);
    result.emplace_back(utf8.substr(start, index - start));
  }
  return result;
}

std::string lower(std::string_view utf8) { return isAscii(utf8) ? lowercasedAscii(utf8) : lowercased(utf8); }

std::string upper(std::string_view utf8) { return isAscii(utf8) ? uppercasedAscii(utf8) : uppercased(utf8); }

std::string straightApostrophes(std::string_view utf8) {
  constexpr std::string_view curly = "\u2019";
  std::string result;
  result.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    const std::size_t found = utf8.find(curly, at);
    result.append(utf8.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
    if (found == std::string_view::npos) break;
    result += '\'';
    at = found + curly.size();
  }
  return result;
}

bool isLetter(std::string_view character) {
  const UChar32 c = firstScalar(character);
  return c >= 0 && u_isalpha(c);
}

bool isUppercase(std::string_view character) {
  const UChar32 c = firstScalar(character);
  return c >= 0 && u_isUUppercase(c);
}

bool isLowercase(std::string_view character) {
  const UChar32 c = firstScalar(character);
  return c >= 0 && u_isULowercase(c);
}

bool isVowel(std::string_view character) { return oneScalarIn(character, U"aeiouæɑɐɔəɛɜɪʊʌʉɒɚᵻ"); }

bool isStressMark(std::string_view character) { return oneScalarIn(character, U"\u02C8\u02CC"); }

bool isVoiceless(std::string_view character) { return oneScalarIn(character, U"ptkfθsʃ"); }

bool isSibilant(std::string_view character) { return oneScalarIn(character, U"szʃʒ"); }

}  // namespace kestrelvox::lux_g2p
