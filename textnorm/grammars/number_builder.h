#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "textnorm/grammars/grammar_kit.h"

// Digit strings to number words, built from a language's words and rules:
// a number is read group by group (three digits for English thousands, two
// for the Indian scales, four for the East Asian ones), and the language
// says what each group reads as in its place.
namespace textnorm::grammars {

// Reads each input of `rows` exactly and writes its output; shared suffixes
// are merged, so a table of thousands of rows stays small.
Fst table(const std::vector<std::pair<std::string, std::string>>& rows);

// Reads `word` in any mix of ASCII letter case, writing nothing.
Fst caseless(const std::string& word);

// What one group reads as, and the state the number goes on in.
struct GroupReading {
  std::string words;
  int next = 0;
};

// A group with a single reading.
inline std::vector<GroupReading> oneReading(std::string words, int next = 0) { return {{std::move(words), next}}; }

struct NumberRules {
  // Digits in each group, from the units group up.
  std::vector<int> groupDigits;
  // At most this many digits in all.
  int maxDigits = 13;
  // May be written before each group after the first ("," for 1,234).
  std::string groupSeparator;
  // The readings of group `value` at `position` (0 for the units group) in
  // `state`; `lead` for the number's first group, which never starts with
  // 0. No reading: the number cannot go on this way.
  std::function<std::vector<GroupReading>(int position, int value, bool lead, int state)> group;
  // States a number may end in.
  std::function<bool(int state)> accepting = [](int) { return true; };
  int states = 1;
};

// Digit strings without a leading zero (and not "0") to words.
Fst groupedNumber(const NumberRules& rules);

// Concatenation and union of whole machines.
Fst concat(std::initializer_list<const Fst*> parts);
Fst unite(std::initializer_list<const Fst*> parts);
// A machine that reads `in` and writes `out`.
Fst literal(const std::string& in, const std::string& out);

}  // namespace textnorm::grammars
