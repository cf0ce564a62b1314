#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// A written number and unit to words (*5 km* → *five kilometers*,
// *60 km/h* → *sixty kilometers per hour*, *10x20 m²* → *ten by twenty
// square meters*).
namespace textnorm::tn::en::measure {

struct UnitInfo {
  std::string_view singular;
  std::string_view plural;
};

// The unit table: key (matched byte for byte) to names.
const std::map<std::string_view, UnitInfo>& UNITS();
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::measure
