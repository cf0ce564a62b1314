#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Spoken amounts of dollars and cents, and scaled amounts of won, yen and
// yuan (*five dollars and fifty cents* → *$5.50*).
namespace textnorm::itn::en::money {

std::optional<std::string> parse(std::string_view text);
// The amount before a dollar word (*five fifty* is 550).
std::optional<std::int64_t> parse_money_number(std::string_view text);
// The digits after a spoken point: single-digit words only.
std::optional<std::string> parse_decimal_digits(std::string_view text);

}  // namespace textnorm::itn::en::money
