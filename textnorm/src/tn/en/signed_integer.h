#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "textnorm/src/text/number_text.h"

namespace textnorm::tn::en {

// An optional single "+" or "-", then ASCII digits, within the signed 64-bit
// range; none for anything else.
inline std::optional<std::int64_t> read_signed_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = text::parseDigits128(text);
  if (!magnitude) return std::nullopt;
  return text::narrow64(negative ? -*magnitude : *magnitude);
}

}  // namespace textnorm::tn::en
