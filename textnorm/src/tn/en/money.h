#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Written money amounts to words (*$5.50* → *five dollars fifty cents*,
// *€2.5m* → *two point five million euros*, *$15/hr* → *fifteen dollars per
// hour*).
namespace textnorm::tn::en::money {

// The spoken amount alone, without unit names.
std::string amount_words(std::int64_t n);
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::money
