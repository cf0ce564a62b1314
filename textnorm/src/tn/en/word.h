#pragma once

#include <optional>
#include <string>
#include <string_view>

// One written word of letters, digits and symbols spelled out
// (*AT&T* → *AT and T*, *abc123* → *abc one two three*).
namespace textnorm::tn::en::word {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::word
