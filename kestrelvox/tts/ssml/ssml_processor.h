#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/tts/ssml/ssml_types.h"

// Turns synthesis text with the markup subset into plain text: `sub` by its
// alias, `say-as` by its reading, `phoneme` by its content with an override
// naming the word by its position. Other markup stays as written. Nothing
// fails; thread-safe.
namespace kestrelvox::SSMLProcessor {

SSMLProcessingResult process(std::string_view text);

// The completed words of `text` before the byte offset `index`: runs of
// letters, number characters, apostrophes (' U+02BC U+201B U+2035 U+2032)
// and emoji; a word still open at the index does not count.
std::int64_t countWordsBeforeIndex(std::string_view text, std::size_t index);

// The value trimmed of blanks and tabs, split at blanks without empty
// pieces; a value without a blank is one token, even when empty.
std::vector<std::string> tokenizePhonemes(std::string_view ph);

// Whether a character (grapheme cluster) has a code point with the Emoji or
// Emoji_Presentation property ("#", "*", "©" and digits included).
bool isEmoji(std::string_view character);

}  // namespace kestrelvox::SSMLProcessor
