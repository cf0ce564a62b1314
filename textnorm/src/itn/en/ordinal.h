#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spoken ordinals to digits with an English suffix (*twenty third* → *23rd*).
namespace textnorm::itn::en::ordinal {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::ordinal
