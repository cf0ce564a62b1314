#pragma once

#include <string>
#include <string_view>

// Written English to the words a speaker says, for the synthesizers' English
// phonemizers: the text-normalization library's English grammars first,
// then, when they change nothing, a cascade of seven pattern rewrites (clock
// times with a.m./p.m., decades, decimals, ordinals, leading zeros, years,
// integers) whose words come from the say-as readings. Stateless and
// thread-safe; the patterns are compiled once.
namespace kestrelvox::EnglishTextNormalizer {

// The text to phonemize: the grammars' result when it differs from `text`
// (canonical equivalence counts as equal), else `normalize(text)`.
std::string normalizeForFrontend(std::string_view text);

// The pattern cascade alone. A rewrite whose words would still hold a
// number character leaves its match as written.
std::string normalize(std::string_view text);

// Whether some character of `text` (by its first code point) has a Unicode
// numeric type: digits of any script, vulgar fractions, superscripts, ...
bool containsDigit(std::string_view text);

// `text`'s blank-separated words joined by single blanks, the last one made
// plural ("y" → "ies", else "s"); `text` itself when it has no word.
std::string pluralizeLastWord(std::string_view text);

}  // namespace kestrelvox::EnglishTextNormalizer
