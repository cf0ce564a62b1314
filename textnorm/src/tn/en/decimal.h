#pragma once

#include <optional>
#include <string>
#include <string_view>

// Written decimals and scaled numbers to words (*3.14* → *three point one
// four*, *1.5 million* → *one point five million*).
namespace textnorm::tn::en::decimal {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::decimal
