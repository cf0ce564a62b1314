#pragma once

#include <optional>
#include <string>
#include <string_view>

// A spoken punctuation name to its symbol (*question mark* → *?*).
namespace textnorm::itn::en::punctuation {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::punctuation
