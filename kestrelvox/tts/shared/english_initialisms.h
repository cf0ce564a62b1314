#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

// Which written words English phonemizers read letter by letter.
namespace kestrelvox::EnglishInitialisms {

// Two to five characters, each an ASCII capital letter.
bool isCandidate(std::string_view word);

// The words always read with letter names: exactly "AI" and "US".
const std::unordered_set<std::string>& letterNameOverrides();

}  // namespace kestrelvox::EnglishInitialisms
