#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Written telephone numbers to digit words (*(555) 123-4567* → *five five
// five, one two three, four five six seven*) and vanity numbers.
namespace textnorm::tn::en::telephone {

std::optional<std::string> parse(std::string_view text);
std::vector<std::string> split_phone_groups(std::string_view text);
std::string spell_digit_group(std::string_view group);

}  // namespace textnorm::tn::en::telephone
