#pragma once

#include <optional>
#include <string_view>

#include "platform/sys/defaults_store.h"

namespace talvex {

// The user's two telemetry consent choices. A choice never made counts as on.
struct TelemetryPreferences {
  static constexpr std::string_view usageKey = "talvex.usageConsent.v1";
  static constexpr std::string_view cityKey = "talvex.cityConsent.v1";

  bool usage = true;  // usage statistics allowed
  bool city = true;   // approximate city allowed

  // An absent choice means true.
  explicit TelemetryPreferences(std::optional<bool> usage = std::nullopt, std::optional<bool> city = std::nullopt)
      : usage(usage.value_or(true)), city(city.value_or(true)) {}

  // Per key: absent → true, a Boolean → its value, anything else → false.
  static TelemetryPreferences load(const platform::sys::DefaultsStore& defaults);

  // The city is only ever sent along with usage statistics.
  bool effectiveCity() const { return usage && city; }

  bool operator==(const TelemetryPreferences&) const = default;
};

}  // namespace talvex
