#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// United States street addresses (*123 N Main St* → *one twenty three North
// Main Street*); sentence spans only.
namespace textnorm::tn::en::address {

std::optional<std::string> parse(std::string_view text);
std::string read_house_number(std::uint32_t n);

}  // namespace textnorm::tn::en::address
