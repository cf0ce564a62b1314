#pragma once

#include <string>
#include <string_view>
#include <vector>

// Cuts a text into chunks short enough for the Supertonic-3 models,
// preferring the text's own boundaries: paragraphs (split at a blank line)
// are never joined; a paragraph that fits is one chunk; a longer one is
// packed sentence by sentence, an overlong sentence comma part by comma part
// (rejoined with ", "), an overlong part word by word. Words are never cut,
// so a single word longer than the limit is a chunk of its own. Lengths are
// counted in perceived characters (grapheme clusters).
namespace kestrelvox::Supertonic3TextChunker {

// The chunks of `text` (UTF-8) in order; none for a blank text.
std::vector<std::string> chunk(std::string_view text, int maxLen);

}  // namespace kestrelvox::Supertonic3TextChunker
