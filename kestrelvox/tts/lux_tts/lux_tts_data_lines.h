#pragma once

#include <string_view>
#include <vector>

namespace kestrelvox {

// The non-empty lines of one of the engine's data files (the vocabulary, the
// pronunciation lexicon): lines end at a line feed, and a carriage return
// before it belongs to the text, so a file with CR LF line ends reads as one
// line.
std::vector<std::string_view> luxTtsDataLines(std::string_view text);

}  // namespace kestrelvox
