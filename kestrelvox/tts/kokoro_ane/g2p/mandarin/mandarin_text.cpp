#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>

#include <string>

#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox::mandarin_text {

char32_t firstScalar(std::string_view character) {
  if (character.empty()) return 0xFFFD;
  int32_t offset = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), offset, static_cast<int32_t>(character.size()), c);
  return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

std::optional<char32_t> soleScalar(std::string_view character) {
  if (character.empty()) return std::nullopt;
  int32_t offset = 0;
  const auto length = static_cast<int32_t>(character.size());
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), offset, length, c);
  // One scalar that NFC keeps as it is: the common case, without normalizing.
  if (c >= 0 && offset == length && u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) == UNORM_YES) {
    return static_cast<char32_t>(c);
  }
  const std::u32string scalars = unicodeScalars(normalizeNFC(character));
  if (scalars.size() != 1) return std::nullopt;
  return scalars[0];
}

std::string nfcCharacter(std::string_view character) {
  int32_t offset = 0;
  const auto length = static_cast<int32_t>(character.size());
  UChar32 c = -1;
  if (length > 0) U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), offset, length, c);
  if (c >= 0 && offset == length && u_getIntPropertyValue(c, UCHAR_NFC_QUICK_CHECK) == UNORM_YES) {
    return std::string(character);
  }
  return normalizeNFC(character);
}


}  // namespace kestrelvox::mandarin_text
