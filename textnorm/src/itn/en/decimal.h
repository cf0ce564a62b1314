#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spoken decimals and large round quantities (*two point five* → *2.5*,
// *five million* → *5 million*).
namespace textnorm::itn::en::decimal {

std::optional<std::string> parse(std::string_view text);
// A number with a spoken point and an optional sign; `text` is lower-case.
std::optional<std::string> parse_point_decimal(std::string_view text);

}  // namespace textnorm::itn::en::decimal
