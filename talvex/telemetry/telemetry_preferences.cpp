#include "talvex/telemetry/telemetry_preferences.h"

#include <variant>

namespace talvex {
namespace {

std::optional<bool> storedChoice(const platform::sys::DefaultsStore& defaults, std::string_view key) {
  const auto value = defaults.object(key);
  if (!value) return std::nullopt;
  if (const bool* flag = std::get_if<bool>(&*value)) return *flag;
  return false;
}

}  // namespace

TelemetryPreferences TelemetryPreferences::load(const platform::sys::DefaultsStore& defaults) {
  return TelemetryPreferences(storedChoice(defaults, usageKey), storedChoice(defaults, cityKey));
}

}  // namespace talvex
