#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Spoken dates (*the fifth of may* → *5 may*, *nineteen nineties* → *1990s*).
namespace textnorm::itn::en::date {

std::optional<std::string> parse(std::string_view text);
// The month name when `word` is one of the twelve lower-case names.
std::optional<std::string_view> find_month(std::string_view word);
// A spoken year; `text` is lower-case.
std::optional<std::int64_t> parse_year_number(std::string_view text);
// The digits of an ordinal day (*twenty first* → *21*).
std::optional<std::string> parse_day_of_month(std::string_view text);

}  // namespace textnorm::itn::en::date
