#pragma once

#include <cstdint>
#include <optional>

// Tuning switches read from the process environment. Each call reads the
// variable afresh; a variable that is absent or does not read by the rule
// gives no value, and the caller falls back to its default.
namespace kestrelvox {

// A decimal integer with an optional leading "+" or "-" and nothing else (no
// white space, fraction or separators) that fits 64 bits.
std::optional<std::int64_t> environmentInteger(const char* name);

// A complete floating-point number (parseFloat in text_format.h: decimal or
// hexadecimal, "C" rules whatever the locale, no surrounding white space).
// Values that are not finite give no value: a NaN or infinite tuning value
// would poison every score computed from it.
std::optional<float> environmentFloat(const char* name);

// The lower-cased value: "1", "true", "yes", "on" give true; "0", "false",
// "no", "off" give false; anything else gives no value.
std::optional<bool> environmentBoolean(const char* name);

}  // namespace kestrelvox
