#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Spells the digit expressions of a Mandarin text in Hanzi: dates, clock
// times, money, percentages, fractions, decimals and integers.
namespace kestrelvox {

struct MandarinNumberNormalizer {
  // Fourteen rewrite rules, each applied to the output of the one before.
  // Never fails.
  static std::string normalize(std::string_view text);

  // The reading functions the rules use.
  // An integer in Hanzi; from 10^16 on, digit by digit.
  static std::string cardinal(std::int64_t n);
  // Digits with an optional decimal part.
  static std::string decimal(std::string_view digits);
  // A decimal 64-bit integer in Hanzi; any other text unchanged.
  static std::string intToHanzi(std::string_view digits);
  // Each decimal digit (of any script) as its Hanzi digit, "-" as 负 and "."
  // as 点; everything else dropped.
  static std::string digitString(std::string_view text);
  // One group below 10000; `isHighest` reads 10...19 as 十... .
  static std::string fourDigitChunk(int group, bool isHighest);
};

}  // namespace kestrelvox
