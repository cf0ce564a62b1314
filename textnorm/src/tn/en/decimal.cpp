#include "textnorm/src/tn/en/decimal.h"

#include "textnorm/src/tn/en/number_speller.h"
#include "textnorm/src/tn/en/signed_integer.h"
#include "textnorm/src/text/number_text.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::decimal {

std::optional<std::string> parse(std::string_view input) {
  const std::string_view s = text::trim(input);
  if (s.empty()) return std::nullopt;
  std::string_view suffix;
  std::string_view n = s;
  for (std::string_view word : {"thousand", "million", "billion", "trillion", "quadrillion", "quintillion"}) {
    if (text::endsWith(s, word)) {
      const std::string_view before = text::trimEnd(s.substr(0, s.size() - word.size()));
      if (!before.empty()) {
        suffix = word;
        n = before;
        break;
      }
    }
  }
  if (suffix.empty() && s.size() > 1) {
    const char last = s.back();
    if ((last == 'K' || last == 'M' || last == 'B' || last == 'G' || last == 'T') && s[s.size() - 2] == ' ') {
      const std::string_view before = text::trimEnd(s.substr(0, s.size() - 1));
      if (!before.empty()) {
        suffix = s.substr(s.size() - 1);
        n = before;
      }
    }
  }
  const std::size_t point = n.find('.');
  std::string out;
  if (point == std::string_view::npos) {
    if (suffix.empty()) return std::nullopt;
    const bool negative = text::startsWith(n, "-");
    const std::string_view digits = negative ? n.substr(1) : n;
    if (!text::isAllDigits(digits)) return std::nullopt;
    const auto value = read_signed_integer(digits);
    if (!value) return std::nullopt;
    out = text::concat({negative ? "minus " : "", number_to_words(*value)});
  } else {
    const std::string_view i = n.substr(0, point);
    const std::string_view f = n.substr(point + 1);
    const bool negative = !i.empty() && n.front() == '-';
    const std::string_view integerDigits = negative ? i.substr(1) : i;
    if (!integerDigits.empty() && !text::isAllDigits(integerDigits)) return std::nullopt;
    if (!text::isAllDigits(f)) return std::nullopt;
    if (negative) out = "minus ";
    if (integerDigits.empty()) {
      out += text::concat({"point ", spell_digits(f)});
    } else {
      const auto value = read_signed_integer(integerDigits);
      if (!value) return std::nullopt;
      out += text::concat({number_to_words(*value), " point ", spell_digits(f)});
    }
  }
  if (!suffix.empty()) out += text::concat({" ", suffix});
  return out;
}

}  // namespace textnorm::tn::en::decimal
