#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kestrelvox::PhonemeChunker {

// ",", ".", ";", ":", "!", "?", "…" and "—".
const std::unordered_set<std::string>& defaultBoundaryPunctuation();

// Cuts `text` into pieces of at most `maxLength` characters (grapheme
// clusters), each cut placed after the last white space or boundary
// character of its window, or hard at the window's end when there is none.
// Pieces are non-empty and trimmed of white space; together with the white
// space dropped between them they give the text back. A `maxLength` below 1
// counts as 1.
std::vector<std::string> chunk(std::string_view text, int maxLength,
                               const std::unordered_set<std::string>& boundaryPunctuation);

}  // namespace kestrelvox::PhonemeChunker
