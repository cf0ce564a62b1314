#include "textnorm/src/tn/en/cardinal.h"

#include "textnorm/src/tn/en/number_speller.h"
#include "textnorm/src/text/utf8.h"

namespace textnorm::tn::en::cardinal {

std::optional<std::string> parse(std::string_view input) {
  const std::string_view s = text::trim(input);
  if (s.empty()) return std::nullopt;
  const bool negative = s.front() == '-';
  const std::string_view b = negative ? s.substr(1) : s;
  std::string d;
  bool comma = false;
  for (char c : b) {
    if (c == ',') {
      comma = true;
    } else if (text::isAsciiDigit(c)) {
      d.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  if (d.empty()) return std::nullopt;
  if (!negative && !comma && d.size() >= 2 && (d.front() == '0' || d.size() >= 5)) return spell_digits(d);
  const auto value = text::parseDigitsU128(d);
  if (!value) return std::nullopt;
  // No words exist from 10^21 up: such a number is left to other readings.
  auto words = number_to_words_and(*value);
  if (!words) return std::nullopt;
  return negative ? text::concat({"minus ", *words}) : std::move(*words);
}

}  // namespace textnorm::tn::en::cardinal
