#include "textnorm/src/tn/en/word.h"

#include "textnorm/src/tn/en/number_speller.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::word {

namespace {

std::optional<std::string_view> symbolWord(char32_t c) {
  switch (c) {
    case '#': return "hash";
    case '$': return "dollar";
    case '%': return "percent";
    case '&': return "and";
    case '*': return "asterisk";
    case '+': return "plus";
    case '/': return "slash";
    case '=': return "equal sign";
    case '@': return "at";
    case '^': return "circumflex";
    case '_': return "underscore";
    case '|': return "vertical bar";
    case '~': return "tilde";
    case 0x00A3: return "pound";
    case 0x00A5: return "yen";
    case 0x00A7: return "section";
    case 0x00A9: return "copyright";
    case 0x00AE: return "registered trademark";
    case 0x00B0: return "degree";
    case 0x00BA: return "degree";
    case 0x20A9: return "won";
    case 0x20AC: return "euro";
    case 0x2122: return "trademark";
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> parse(std::string_view input) {
  const std::string_view word = text::trim(input);
  if (word.empty() || text::containsWhiteSpace(word)) return std::nullopt;
  if (text::equalsIgnoringAsciiCase(word, "and/or")) return std::nullopt;
  std::string out;
  bool symbol = false;
  bool letters = false;
  bool digits = false;
  bool lowerCase = false;
  const auto appendPart = [&](std::string_view part) {
    if (!out.empty()) out.push_back(' ');
    out.append(part);
  };
  std::size_t pos = 0;
  while (pos < word.size()) {
    const char c = word[pos];
    if (text::isAsciiLetter(c)) {
      const std::size_t start = pos;
      while (pos < word.size() && text::isAsciiLetter(word[pos])) {
        lowerCase = lowerCase || text::isAsciiLower(word[pos]);
        ++pos;
      }
      appendPart(word.substr(start, pos - start));
      letters = true;
      continue;
    }
    if (text::isAsciiDigit(c)) {
      const std::size_t start = pos;
      while (pos < word.size() && text::isAsciiDigit(word[pos])) ++pos;
      appendPart(spell_digits(word.substr(start, pos - start)));
      digits = true;
      continue;
    }
    const auto spoken = symbolWord(text::decodeAt(word, pos));
    if (!spoken) return std::nullopt;
    appendPart(*spoken);
    symbol = true;
  }
  if (!symbol && !(letters && digits && lowerCase)) return std::nullopt;
  if (out == word) return std::nullopt;
  return out;
}

}  // namespace textnorm::tn::en::word
