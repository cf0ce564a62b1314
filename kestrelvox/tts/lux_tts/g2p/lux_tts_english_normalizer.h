#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Raw English text made readable word by word for the LuxTTS pronunciation
// front end: full-width and typographic punctuation mapped to ASCII, twenty
// common abbreviations expanded, and numbers, money, fractions, decimals,
// percentages and ordinals spelled out. Static functions over fixed tables;
// they never fail and may run on any number of threads at once. The extra
// spaces the replacements bring are left for the front end to collapse.
namespace kestrelvox::LuxTtsEnglishNormalizer {

// mapPunctuations, then the abbreviations, then normalizeNumbers.
std::string normalize(std::string_view text);

// The fifteen replace-all steps of the punctuation map, in order ("..."
// becomes "…", curly quotes straight ones, full-width marks ASCII).
std::string mapPunctuations(std::string_view text);

// The abbreviations ("Dr" and "DR" to "doctor", "Mrs" to "misess"), whole
// words only, any case.
std::string expandAbbreviations(std::string_view text);

// The eight number rules in order: thousands commas, pounds, dollars,
// fractions, decimals, percentages, ordinals, then every digit run (read as
// a year from 1001 to 2999).
std::string normalizeNumbers(std::string_view text);

// English words of a number: "minus " before negatives, hyphenated tens,
// no "and", ", " between the scale parts ("one thousand, two hundred
// thirty-four"); a thousand trillion and more nest ("one thousand
// trillion"). The most negative value has words too.
std::string cardinalWords(std::int64_t n);

// The ordinal words of the digits that begin `text` ("21st" → "twenty-first");
// `text` unchanged when it does not begin with a number that fits 64 bits.
std::string ordinalWords(std::string_view text);

// Cardinal words to ordinal words: the last word (after the last space or
// hyphen) made ordinal ("twenty-one" → "twenty-first", "ninety" → "ninetieth").
std::string ordinalize(std::string_view words);

// " one half ", " three quarters ", " two third " (the ordinal stays
// singular), padded with spaces.
std::string expandFraction(std::int64_t numerator, std::int64_t denominator);

// A number as words padded with spaces, 1001 to 2999 read as years
// (" nineteen oh five ", " twenty-one hundred ", " two thousand five ").
std::string expandNumber(std::int64_t n);

// Digits with optional "." and "," after a dollar sign: " 12 dollars, 50 cents "
// (numbers stay digits for the last rule; the cents piece is read whole).
std::string expandDollars(std::string_view amount);

}  // namespace kestrelvox::LuxTtsEnglishNormalizer
