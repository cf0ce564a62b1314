#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/http_transfer.h"
#include "talvex/telemetry/app_signal_context.h"
#include "talvex/telemetry/orvanta_configuration.h"
#include "talvex/telemetry/talvex_event.h"
#include "talvex/telemetry/telemetry_client.h"

namespace talvex {

// Queues usage events and posts them, one per request, to "v1/events" under
// the configured endpoint; posts user feedback to "v1/feedback". Sends no
// event without a configuration, the user's consent and an installation
// identifier, all told from outside. Drops what it cannot send and never
// retries.
//
// Thread-safe: one mutex guards the state and one worker thread at a time
// drains the queue, never holding the mutex during a request. Revoking
// consent empties the queue and stops the request in flight.
class OrvantaClient final : public TelemetryClient {
 public:
  static constexpr std::size_t maximumQueuedEvents = 64;

  // Without a session the client uses `defaultSession()`; a given one is used
  // as it is.
  OrvantaClient(std::optional<OrvantaConfiguration> configuration, AppSignalContext context,
                std::optional<platform::net::SessionConfiguration> session = std::nullopt);
  // Stops the worker and waits for it; queued events are lost.
  ~OrvantaClient() override;
  OrvantaClient(const OrvantaClient&) = delete;
  OrvantaClient& operator=(const OrvantaClient&) = delete;

  // No cookies, no cache, an idle limit of 10 s and 15 s for a whole
  // request, and no redirects: a 3xx answer is a failure, so the key is never
  // sent anywhere else.
  static platform::net::SessionConfiguration defaultSession();

  // Granting sets the flags and the identifier and leaves the queue alone.
  // Revoking clears them, discards every queued event and stops the worker.
  void setConsent(bool consent, std::optional<std::string> installationID, bool location) override;
  // Queues the event (the oldest waiting one gives way when 64 wait) and
  // starts a worker when none runs; drops it silently without consent,
  // configuration or installation identifier.
  void event(TalvexEvent event) override;
  std::size_t pendingCount() const;

  // Blocks until the service answered. True only for a 2xx answer; false
  // without a request for a message that is blank or longer than 2000 UTF-16
  // units once trimmed of white space and line breaks. Independent of
  // consent.
  bool feedback(std::string_view message, bool bug, std::stop_token token = {}) override;

 private:
  struct Worker;

  void startWorker();                                                   // mutex held
  void drain(std::int64_t generation, Worker* self, std::stop_token token);
  bool send(const std::string& body, std::string_view path, std::stop_token token) const;

  const std::optional<OrvantaConfiguration> configuration_;
  const AppSignalContext context_;
  const platform::net::SessionConfiguration session_;

  mutable std::mutex mutex_;
  bool consent_ = false;
  bool locationConsent_ = false;
  std::optional<std::string> installation_;
  std::deque<std::string> queue_;
  std::unique_ptr<Worker> worker_;
  std::int64_t generation_ = 0;
  // Workers no longer current: cancelled by a revocation or done. Joined once
  // they have finished (or by the destructor).
  std::vector<std::unique_ptr<Worker>> retired_;
};

}  // namespace talvex
