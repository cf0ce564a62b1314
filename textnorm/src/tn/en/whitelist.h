#pragma once

#include <optional>
#include <string>
#include <string_view>

// Written abbreviations to words (*Dr.* → *doctor*) and dotted capital
// initials to one word (*U.S.A.* → *USA*).
namespace textnorm::tn::en::whitelist {

std::optional<std::string> parse(std::string_view text);
std::optional<std::string> merge_initials(std::string_view text);

}  // namespace textnorm::tn::en::whitelist
