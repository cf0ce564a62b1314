#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The symbol table of the StyleTTS2 text encoder: which characters the
// models know, with their token ids, and the encoding of phoneme text.
// Characters are grapheme clusters compared by canonical equivalence. Built
// once on first use; thread-safe.
namespace kestrelvox::StyleTTS2TextCleaner {

inline constexpr std::string_view padSymbol = "$";
// ; : , . ! ? ¡ ¿ — … " « » “ ” and the space, in this order.
inline constexpr std::string_view punctuation = ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
inline constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// 109 scalars, 108 characters: the apostrophe with the combining vertical
// line below is one.
extern const std::string_view ipaLetters;

// The pad, then the characters of the punctuation, the letters and the IPA
// letters, numbered from 0.
const std::vector<std::string>& symbols();
// Each symbol (in NFC) to its id.
const std::unordered_map<std::string, std::int32_t>& dictionary();
// 177.
std::size_t vocabularySize();

// The ids of the characters of `text` found in the table, in order, after
// the pad id 0 when `prependPad`; other characters are dropped silently.
std::vector<std::int32_t> encode(std::string_view text, bool prependPad);

}  // namespace kestrelvox::StyleTTS2TextCleaner
