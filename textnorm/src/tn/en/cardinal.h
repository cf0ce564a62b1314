#pragma once

#include <optional>
#include <string>
#include <string_view>

// A written integer to words (*1,234* → *one thousand two hundred and thirty
// four*; *12345* digit by digit).
namespace textnorm::tn::en::cardinal {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::cardinal
