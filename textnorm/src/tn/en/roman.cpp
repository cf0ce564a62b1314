#include "textnorm/src/tn/en/roman.h"

#include <cstdint>

#include "textnorm/src/tn/en/number_speller.h"
#include "textnorm/src/tn/en/ordinal.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::roman {

namespace {

std::int64_t letterValue(char c) {
  switch (text::asciiUpper(c)) {
    case 'I': return 1;
    case 'V': return 5;
    case 'X': return 10;
    case 'L': return 50;
    case 'C': return 100;
    case 'D': return 500;
    case 'M': return 1000;
    default: return 0;
  }
}

bool isKeyword(std::string_view lower) {
  for (std::string_view keyword : {"part", "class", "chapter", "article", "section", "paragraph"}) {
    if (lower == keyword) return true;
  }
  return false;
}

bool isCapitalisedWord(std::string_view word) {
  if (word.size() < 2 || !text::isAsciiUpper(word[0])) return false;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (!text::isAsciiLower(word[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> parse(std::string_view input) {
  const std::string_view s = text::trim(input);
  const std::size_t space = s.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view p = s.substr(0, space);
  const std::string_view r = text::trim(s.substr(space + 1));
  if (r.empty()) return std::nullopt;
  // Each letter adds at most 1000, so the total of any text stays far inside
  // 64 bits; a text that long is no numeral anyway.
  std::int64_t total = 0;
  std::int64_t maximum = 0;
  for (auto it = r.rbegin(); it != r.rend(); ++it) {
    const std::int64_t v = letterValue(*it);
    if (v == 0) return std::nullopt;
    total += v < maximum ? -v : v;
    if (v > maximum) maximum = v;
  }
  if (isKeyword(text::toLower(p))) return text::concat({p, " ", number_to_words(total)});
  if (r.size() >= 2 && isCapitalisedWord(p)) return text::concat({p, " ", ordinal::number_to_ordinal_words(total)});
  return std::nullopt;
}

}  // namespace textnorm::tn::en::roman
