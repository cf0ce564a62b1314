#pragma once

#include <optional>
#include <string>
#include <string_view>

// A word followed by a roman numeral (*Chapter IV* → *Chapter four*,
// *Henry VIII* → *Henry eighth*).
namespace textnorm::tn::en::roman {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::roman
