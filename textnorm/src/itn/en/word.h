#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spelled letters joined with a number (*b twelve* → *b12*), or a number
// ending in a punctuation mark (*five!* → *5 !*).
namespace textnorm::itn::en::word {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::word
