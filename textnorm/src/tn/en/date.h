#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Written dates to words (*January 5, 2020* → *january fifth, twenty twenty*,
// *1990s* → *nineteen nineties*, *3Q2020* → *the third quarter of twenty
// twenty*).
namespace textnorm::tn::en::date {

std::optional<std::string> parse(std::string_view text);
std::optional<std::string> parse_word_date(std::string_view text);
std::optional<std::string> parse_numeric_date(std::string_view text);
std::optional<std::string_view> parse_month(std::string_view text);
std::optional<std::uint32_t> parse_day(std::string_view text);
std::optional<std::string> parse_year_field(std::string_view text);
// A year as spoken (*1905* → *nineteen oh five*); used wherever a year is read.
std::string verbalize_year(std::uint32_t year);
// "first" to "thirty first" for 1 to 31; empty otherwise.
std::string_view ordinal_word(std::uint32_t n);
std::optional<std::string_view> month_num_name(std::uint32_t n);
std::optional<std::string_view> pluralize_decade_word(std::string_view word);
std::string with_year(std::string_view date, const std::optional<std::string>& year, bool comma);

}  // namespace textnorm::tn::en::date
