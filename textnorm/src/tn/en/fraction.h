#pragma once

#include <optional>
#include <string>
#include <string_view>

// Written fractions and mixed numbers to words (*3/4* → *three quarters*,
// *2 1/2* → *two and a half*).
namespace textnorm::tn::en::fraction {

std::optional<std::string> parse(std::string_view text);
// One fraction; `mixed` when it follows a whole number.
std::optional<std::string> parse_simple(std::string_view text, bool mixed);

}  // namespace textnorm::tn::en::fraction
