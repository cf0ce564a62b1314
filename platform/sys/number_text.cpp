#include "platform/sys/number_text.h"

#include <charconv>
#include <cmath>

namespace platform::sys {

std::string formatFixed(double value, int digits) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The longest fixed text of a double: 309 integer digits, a sign, a point
  // and the fraction.
  char text[400];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
  if (error != std::errc()) return "nan";
  return std::string(text, end);
}

}  // namespace platform::sys
