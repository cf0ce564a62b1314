#include "platform/sys/durations.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace platform::sys {

std::optional<std::chrono::steady_clock::duration> durationFromSeconds(double seconds) {
  using Duration = std::chrono::steady_clock::duration;
  if (std::isnan(seconds)) return std::nullopt;
  if (seconds <= 0) return Duration::zero();
  constexpr double kTicksPerSecond = static_cast<double>(Duration::period::den) / Duration::period::num;
  constexpr double kLongestTicks = static_cast<double>(Duration::max().count()) / 2;
  const double ticks = seconds * kTicksPerSecond;
  if (!(ticks < kLongestTicks)) return std::nullopt;
  return Duration(static_cast<Duration::rep>(ticks));
}

void requireSeconds(double seconds, std::string_view setting) {
  if (!std::isnan(seconds) && seconds >= 0) return;
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, seconds);
  throw std::invalid_argument(std::string(setting) + " of " + std::string(text, written.ptr) +
                              " seconds is refused: a duration must be neither negative nor NaN");
}

}  // namespace platform::sys
