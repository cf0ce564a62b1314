#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// English words for a short written text read in a chosen way (the say-as
// kinds of synthesis markup). Nothing fails: what cannot be read comes back
// as text, and callers decide. Thread-safe: the shared spell-out formatter
// and the tables are built once and only read.
//
// "Number characters" are characters whose first code point has a Unicode
// numeric type; "white space" here is blanks and tabs (space separators and
// U+0009), not line breaks. A text "reads as an integer" when it is an
// optional "+" or "-" and one or more ASCII digits whose value fits 64 bits.
namespace kestrelvox::SayAsInterpreter {

// The kind is `interpretAs` lower-cased and trimmed: "characters",
// "spell-out", "cardinal", "number", "ordinal", "year", "digits", "date",
// "time", "telephone", "fraction"; any other kind gives `content` untouched.
std::string interpret(std::string_view content, std::string_view interpretAs,
                      const std::optional<std::string>& format);

// The readings behind `interpret`.
std::string interpretCharacters(std::string_view text);
std::string interpretCardinal(std::string_view text);
std::string interpretOrdinal(std::string_view text);
std::string interpretYear(std::int64_t year);
std::string interpretDigits(std::string_view text);
std::string interpretTelephone(std::string_view text);
std::string interpretDate(std::string_view text, const std::optional<std::string>& format);
std::vector<std::int64_t> extractDateComponents(std::string_view text);
std::string formatDate(const std::vector<std::int64_t>& components, std::string_view format);
std::string interpretTime(std::string_view text);
std::string interpretClockTime(std::string_view text);
std::string interpretDuration(std::string_view text);
std::string interpretFraction(std::string_view text);
std::optional<std::string> parseFractionPart(std::string_view part);
std::string spellFraction(std::int64_t numerator, std::int64_t denominator);
std::string ordinalWord(std::int64_t number);
std::string addOrdinalSuffix(std::string_view words, std::int64_t number);

// The spell-out formatter's words for `number` ("twenty-five", "one hundred
// five", "minus five"); none when it gives nothing.
std::optional<std::string> spelledNumber(std::int64_t number);
// `number` in decimal through the cardinal reading.
std::string spell(std::int64_t number);

// The value of a text that reads as an integer.
std::optional<std::int64_t> readInteger(std::string_view text);

}  // namespace kestrelvox::SayAsInterpreter
