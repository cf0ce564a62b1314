#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "talvex/telemetry/talvex_event.h"

namespace talvex {

// What the telemetry facade asks of a client: consent and identifier told
// from outside, usage events, and feedback. `OrvantaClient` is the real one;
// tests record the calls.
class TelemetryClient {
 public:
  virtual ~TelemetryClient() = default;

  virtual void setConsent(bool consent, std::optional<std::string> installationID, bool location) = 0;
  virtual void event(TalvexEvent event) = 0;
  // Blocks until the outcome is known; true only when the service confirmed
  // receipt. A stop request abandons the delivery (false).
  virtual bool feedback(std::string_view message, bool bug, std::stop_token token = {}) = 0;
};

}  // namespace talvex
