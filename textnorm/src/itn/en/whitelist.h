#pragma once

#include <optional>
#include <string>
#include <string_view>

// Fixed spoken phrases and their written forms (*doctor* → *dr.*).
namespace textnorm::itn::en::whitelist {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::whitelist
