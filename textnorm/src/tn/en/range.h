#pragma once

#include <optional>
#include <string>
#include <string_view>

// Two values joined by a hyphen, a plus sign or a lower-case x, and dates
// after "mid-" (*5-10 km* → *five to ten kilometers*).
namespace textnorm::tn::en::range {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::range
