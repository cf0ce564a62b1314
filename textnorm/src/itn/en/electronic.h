#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spoken e-mail addresses, web addresses, domains and dotted file names
// (*john dot smith at example dot com* → *john.smith@example.com*).
namespace textnorm::itn::en::electronic {

std::optional<std::string> parse(std::string_view text);
// The domain reading; never fails.
std::string parse_domain_part_with_case(std::string_view text);

}  // namespace textnorm::itn::en::electronic
