#include "kestrelvox/tts/shared/english_initialisms.h"

namespace kestrelvox::EnglishInitialisms {

bool isCandidate(std::string_view word) {
  // An ASCII capital is one byte and one character, and any other byte fails,
  // so counting bytes counts the characters of every word that can pass.
  if (word.size() < 2 || word.size() > 5) return false;
  for (const char c : word) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

const std::unordered_set<std::string>& letterNameOverrides() {
  static const std::unordered_set<std::string> words{"AI", "US"};
  return words;
}

}  // namespace kestrelvox::EnglishInitialisms
