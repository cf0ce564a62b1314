#pragma once

#include <chrono>
#include <optional>
#include <string_view>

// Durations that settings, servers and callers give as seconds in a double.
namespace platform::sys {

// `seconds` as a steady-clock duration, saturating instead of overflowing:
// none ("no limit") for +infinity, NaN, or anything longer than half the
// clock's range (about 146 years), so that adding the result to any time
// point of the process stays in range; zero for a negative value. Fractions
// of a tick are dropped.
std::optional<std::chrono::steady_clock::duration> durationFromSeconds(double seconds);

// Throws std::invalid_argument naming `setting` when `seconds` is NaN or
// negative. Settings in seconds call it where they are made; +infinity and
// huge values are accepted and mean no limit.
void requireSeconds(double seconds, std::string_view setting);

}  // namespace platform::sys
