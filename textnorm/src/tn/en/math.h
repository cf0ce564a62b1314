#pragma once

#include <optional>
#include <string>
#include <string_view>

// A simple written equation to words (*2+2=4* → *two plus two equals four*).
namespace textnorm::tn::en::math {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::math
