#include "talvex/telemetry/telemetry_preferences.h"

namespace talvex {
namespace {

std::optional<bool> storedChoice(const platform::sys::DefaultsStore& defaults, std::string_view key) {
  // A stored value of another kind is a choice all the same: not a consent.
  if (!defaults.object(key)) return std::nullopt;
  return defaults.boolean(key).value_or(false);
}

}  // namespace

TelemetryPreferences TelemetryPreferences::load(const platform::sys::DefaultsStore& defaults) {
  return TelemetryPreferences(storedChoice(defaults, usageKey), storedChoice(defaults, cityKey));
}

}  // namespace talvex
