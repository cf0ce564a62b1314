#pragma once

#include <string>
#include <vector>

// Small text helpers shared by the rescorer's searches.
namespace kestrelvox::rescorer_search {

inline std::string joinWithSpaces(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

}  // namespace kestrelvox::rescorer_search
