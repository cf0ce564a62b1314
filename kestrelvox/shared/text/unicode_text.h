#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Unicode, through ICU, kept out of the engine's base library so that a
// component that only logs or formats numbers does not link ICU.
namespace kestrelvox {

// Input and output are UTF-8; invalid sequences count as one replacement
// character each.
std::size_t graphemeCount(std::string_view utf8);
std::vector<std::string> graphemeClusters(std::string_view utf8);
std::string normalizeNFC(std::string_view utf8);
// The full Unicode lower-case mapping without a locale's special rules
// ("İ" becomes "i̇", "ẞ" becomes "ß").
std::string lowercased(std::string_view utf8);

}  // namespace kestrelvox
