#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Signed 128-bit arithmetic and decimal text for the number readers and
// spellers: every sum and product is checked, an overflow is "no value".
namespace textnorm::text {

using Int128 = __int128;
using UInt128 = unsigned __int128;

inline constexpr Int128 kInt128Max = static_cast<Int128>(~UInt128{0} >> 1);

std::optional<Int128> checkedAdd(Int128 a, Int128 b);
std::optional<Int128> checkedMul(Int128 a, Int128 b);
std::optional<std::int64_t> checkedAdd64(std::int64_t a, std::int64_t b);
std::optional<std::int64_t> checkedMul64(std::int64_t a, std::int64_t b);

// Plain decimal: a leading "-" for negative values, no separators.
std::string toDecimal(Int128 value);
std::string toDecimal(UInt128 value);
std::string toDecimal(std::int64_t value);
// `value` in decimal, padded on the left with zeros to at least `width` digits
// (a negative value keeps its sign in front of the padding).
std::string toDecimalPadded(std::int64_t value, std::size_t width);

// A non-empty run of ASCII digits read as a non-negative value; no value for
// anything else or when it does not fit.
std::optional<Int128> parseDigits128(std::string_view digits);
std::optional<UInt128> parseDigitsU128(std::string_view digits);
std::optional<std::int64_t> parseDigits64(std::string_view digits);
// The value narrowed to 64 bits, or no value when it does not fit.
std::optional<std::int64_t> narrow64(Int128 value);

bool isAllDigits(std::string_view text);

}  // namespace textnorm::text
