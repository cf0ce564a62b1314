#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// Spoken quantities with a unit (*five kilograms* → *5 kg*, *sixty kilometers
// per hour* → *60 km/h*).
namespace textnorm::itn::en::measure {

struct UnitMapping {
  std::string_view spoken;  // begins with a space
  std::string_view symbol;
};

// The unit list, in the order in which it is matched.
std::span<const UnitMapping> get_unit_mappings();
// The symbol of a unit given on its own (*kilometers*, *square feet*).
std::optional<std::string> get_unit_symbol(std::string_view words);
// A lower-case quantity split into its number and unit symbol.
std::optional<std::pair<std::string, std::string>> parse_number_and_unit(std::string_view text);
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::measure
