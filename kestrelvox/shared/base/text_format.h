#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/ascii_text.h"

// Text helpers shared by the engine and the application.
namespace kestrelvox {

// Shortest text that reads back to the same value: decimal notation with ".0" on whole numbers from 0.0001 up to
// 2^53, exponential notation outside that range: 1.0 -> "1.0", 0.1 -> "0.1",
// 100000.0 -> "100000.0", 0.0001 -> "0.0001", 1e-05 -> "1e-05",
// 1e16 -> "1e+16", -0.0 -> "-0.0", nan -> "nan", infinity -> "inf". Use these
// wherever a number is printed in a message or a record; never printf's
// defaults.
std::string formatDouble(double value);
// The same for 32-bit floats, with decimal notation up to 2^24: 0.1f -> "0.1"
// (not "0.10000000149011612"), 16777216.0f -> "16777216.0",
// 1e10f -> "1e+10".
std::string formatFloat(float value);
// The double whose shortest text is formatFloat(value), for records that
// hold a float as a double: 0.1f -> 0.1 (not 0.10000000149011612), which
// reads back to the same float. Non-finite values pass unchanged.
double floatAsShortestDouble(float value);

// ASCII trimming, shared with the platform layer below the engine.
using platform::sys::kAsciiWhitespace;
using platform::sys::trimAscii;

// `text` with the ASCII capitals A-Z made small; other bytes unchanged.
std::string lowercasedAscii(std::string_view text);
// `text` with the ASCII small letters a-z made capital; other bytes unchanged.
std::string uppercasedAscii(std::string_view text);

// A 128-bit identifier, written upper-case ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
// read in either case.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static Uuid random();  // version 4
  static std::optional<Uuid> parse(std::string_view text);
  std::string toString() const;
  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;
};

// Dates in stored records: seconds since 2001-01-01 00:00:00 UTC as a double.
// A double read from a record reads back unchanged after a round trip through
// the clock (any date from mid-2001 on); values beyond the clock's
// range saturate at its ends, NaN gives the reference date itself.
inline constexpr double kReferenceDateUnixSeconds = 978307200.0;
double secondsSinceReferenceDate(std::chrono::system_clock::time_point time);
std::chrono::system_clock::time_point dateFromReferenceSeconds(double seconds);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool isValidUtf8(std::string_view bytes);
// `bytes` with each byte that does not start a well-formed sequence replaced
// by U+FFFD; well-formed text comes back unchanged.
std::string withReplacementCharacters(std::string_view bytes);

// Numbers read from text by the "C" rules whatever the process locale. The
// whole text must be the number: no white space around it, nothing after it.
//
// A 64-bit signed integer: an optional "+" or "-", then decimal digits;
// values outside the 64-bit range do not parse.
std::optional<std::int64_t> parseInt64(std::string_view text);
// A 32-bit float in the standard textual forms: an optional sign, then
// decimal digits with an optional fraction and exponent ("1.5", ".5", "1e1"),
// hexadecimal digits after "0x" or "0X" with an optional binary exponent
// ("0x1p3"), or a spelling of infinity or NaN in any case ("inf",
// "Infinity", "nan"). Rounded to nearest; values too large give infinity and
// values too small give zero or a subnormal.
std::optional<float> parseFloat(std::string_view text);

}  // namespace kestrelvox
