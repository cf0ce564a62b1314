#include "kestrelvox/tts/shared/english_word_key.h"

#include <unicode/uchar.h>

#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox {

std::string englishWordKey(std::string_view word) {
  std::u32string kept;
  for (const char32_t scalar : unicodeScalars(lowercased(word))) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(scalar));
    if ((mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK)) != 0 || scalar == U'\'') kept.push_back(scalar);
  }
  return utf8FromScalars(kept);
}

}  // namespace kestrelvox
