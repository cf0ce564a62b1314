#include "textnorm/src/text/number_text.h"

#include <algorithm>
#include <limits>

namespace textnorm::text {

std::optional<Int128> checkedAdd(Int128 a, Int128 b) {
  Int128 r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// By hand: one compiler lowers the signed 128-bit overflow builtin to a
// runtime routine that the other's support library does not have.
std::optional<Int128> checkedMul(Int128 a, Int128 b) {
  const UInt128 ua = a < 0 ? UInt128{0} - static_cast<UInt128>(a) : static_cast<UInt128>(a);
  const UInt128 ub = b < 0 ? UInt128{0} - static_cast<UInt128>(b) : static_cast<UInt128>(b);
  if (ua != 0 && ub > ~UInt128{0} / ua) return std::nullopt;
  const UInt128 product = ua * ub;
  const bool negative = (a < 0) != (b < 0);
  const UInt128 limit = static_cast<UInt128>(kInt128Max) + (negative ? 1 : 0);
  if (product > limit) return std::nullopt;
  return negative ? static_cast<Int128>(UInt128{0} - product) : static_cast<Int128>(product);
}

std::optional<std::int64_t> checkedAdd64(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> checkedMul64(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::string toDecimal(UInt128 value) {
  char buffer[48];
  std::size_t n = 0;
  do {
    buffer[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  std::string out(n, '0');
  std::reverse_copy(buffer, buffer + n, out.begin());
  return out;
}

std::string toDecimal(Int128 value) {
  if (value >= 0) return toDecimal(static_cast<UInt128>(value));
  // Negate in unsigned arithmetic so that the minimum value is representable.
  std::string out("-");
  out += toDecimal(UInt128{0} - static_cast<UInt128>(value));
  return out;
}

std::string toDecimal(std::int64_t value) { return toDecimal(static_cast<Int128>(value)); }

std::string toDecimalPadded(std::int64_t value, std::size_t width) {
  const bool negative = value < 0;
  const std::string digits = toDecimal(negative ? UInt128{0} - static_cast<UInt128>(value)
                                                : static_cast<UInt128>(value));
  std::string out(negative ? "-" : "");
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
  return out;
}

std::optional<UInt128> parseDigitsU128(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  UInt128 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<UInt128>(c - '0');
    if (value > (~UInt128{0} - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<Int128> parseDigits128(std::string_view digits) {
  const auto value = parseDigitsU128(digits);
  if (!value || *value > static_cast<UInt128>(kInt128Max)) return std::nullopt;
  return static_cast<Int128>(*value);
}

std::optional<std::int64_t> parseDigits64(std::string_view digits) {
  const auto value = parseDigits128(digits);
  if (!value) return std::nullopt;
  return narrow64(*value);
}

std::optional<std::int64_t> narrow64(Int128 value) {
  if (value > std::numeric_limits<std::int64_t>::max() || value < std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

bool isAllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace textnorm::text
