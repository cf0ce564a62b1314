#include "talvex/core/call_prompt_policy.h"

#include <cstdint>

namespace talvex {
namespace {

// Whether at least `seconds` passed from `from` to `to`, exact to the clock's
// tick and without overflow for any two points of the clock.
bool atLeastElapsed(CallPromptPolicy::Date from, CallPromptPolicy::Date to, double seconds) {
  if (to < from) return false;
  const auto ticks = static_cast<std::uint64_t>(to.time_since_epoch().count()) -
                     static_cast<std::uint64_t>(from.time_since_epoch().count());
  using Period = CallPromptPolicy::Date::period;
  const double elapsed = static_cast<double>(ticks) * Period::num / Period::den;
  return elapsed >= seconds;
}

}  // namespace

bool CallPromptPolicy::observe(std::optional<std::string_view> key, bool eligible, Date now) {
  if (silenceStartedAt && atLeastElapsed(*silenceStartedAt, now, rearmInterval)) handledKeys.clear();
  if (key && !key->empty()) {
    silenceStartedAt.reset();
    const bool inserted = handledKeys.emplace(*key).second;
    return inserted && eligible;
  }
  if (!silenceStartedAt) silenceStartedAt = now;
  return false;
}

}  // namespace talvex
