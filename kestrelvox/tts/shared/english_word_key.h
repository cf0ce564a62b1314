#pragma once

#include <string>
#include <string_view>

namespace kestrelvox {

// The key under which English phonemizers look a written word up and ask
// the grapheme-to-phoneme model for it: the word lower-cased (full case
// mapping), keeping only letters, combining marks, decimal digits and "'".
// Hyphens and every other symbol are dropped, so the key may be empty.
std::string englishWordKey(std::string_view word);

}  // namespace kestrelvox
