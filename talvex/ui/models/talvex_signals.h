#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "talvex/core/published.h"
#include "talvex/telemetry/app_signal_context.h"
#include "talvex/telemetry/talvex_event.h"
#include "talvex/telemetry/telemetry_client.h"

namespace platform::sys {
class Bundle;
class DefaultsStore;
}  // namespace platform::sys

namespace talvex {

class TelemetrySession;

// Brings up the feedback window: makes it on first use, with `appName` as
// the form's title, and shows the same window every later time. The window
// system's side implements it (talvex/ui).
class SupportPresenter {
 public:
  virtual ~SupportPresenter() = default;
  virtual void presentSupport(const std::string& appName) = 0;
};

// The one object through which the application uses telemetry: the build's
// service configuration, the user's consent, usage events in order, feedback
// and the feedback window.
//
// Main thread only, except `feedback`. Each call that has to reach the client
// does its visible part at once and appends the client's part to one serial
// queue, so the client sees consent changes and events in the order they were
// made while the caller never waits for it. Every queued part carries the
// consent revision it was made under, and a part whose revision was overtaken
// by a later consent change does not act on the old consent.
class TalvexSignals {
 public:
  using Task = std::function<void()>;
  // Runs tasks one after the other, in the order given. Without one, the
  // facade runs its own worker thread.
  using ClientQueue = std::function<void(Task)>;

  // The process-wide instance over the main bundle and the standard
  // defaults, made on first use, exactly once.
  static TalvexSignals& shared();

  // Reads the service configuration ("TalvexOrvantaEndpoint",
  // "TalvexOrvantaKey") and the build from `bundle`, the consent choices from
  // `defaults`, and makes an `OrvantaClient` when no client is given.
  // `defaults` must outlive the facade.
  TalvexSignals(const platform::sys::Bundle& bundle, platform::sys::DefaultsStore& defaults,
                std::shared_ptr<TelemetryClient> client = nullptr, ClientQueue clientQueue = nullptr);
  ~TalvexSignals();
  TalvexSignals(const TalvexSignals&) = delete;
  TalvexSignals& operator=(const TalvexSignals&) = delete;

  // The user allows usage statistics / approximate city.
  const Published<bool>& enabled() const { return enabled_; }
  const Published<bool>& locationEnabled() const { return locationEnabled_; }
  // The feedback form reports a bug (true) or gives feedback; the form's
  // type picker writes it.
  Published<bool>& feedbackIsBug() { return feedbackIsBug_; }
  const Published<bool>& feedbackIsBug() const { return feedbackIsBug_; }
  // The build can reach the telemetry service.
  bool configured() const { return configured_; }
  const AppSignalContext& context() const { return context_; }

  // Once: the session bookkeeping and the start-up events ("app.opened",
  // then "app.uncleanexit" after a run that did not end cleanly, then
  // "update.installed" when the running build is the one an update was
  // about to install).
  void start();
  // Returns at once; the event reaches the client later, in order. Nothing
  // without consent or configuration.
  void track(TalvexEvent event);
  // Off forgets the installation identifier and empties the client's queue;
  // on sends "app.opened" with a new identifier.
  void setEnabled(bool enabled);
  // Every change discards the events waiting in the client.
  void setLocationEnabled(bool enabled);

  // Delivers a report; true only when the service confirmed receipt. Blocks
  // until then, so call it off the main thread. Callable from any thread;
  // independent of consent and of the queue.
  bool feedback(std::string_view message, bool bug, std::stop_token token = {});

  // Sets the report type and brings up the feedback window.
  void showSupport(bool bug);
  // Who brings up the feedback window (none: nothing shows). The presenter
  // must stay alive until it is replaced or removed.
  void setSupportPresenter(SupportPresenter* presenter) { presenter_ = presenter; }

  // The application details that accompany a report, one per line.
  std::string reviewedMetadata() const;

  void recordUpdateInstallation(std::string_view version);
  void clearUpdateInstallation();
  // The application is about to quit: the session ended cleanly.
  void applicationWillTerminate();
  // The quit did not happen after all (a relaunch that failed): the session
  // goes on.
  void applicationDidNotTerminate();

  // The description of the running application: the bundle's identifier
  // ("talvex" without one), "<short version>+<build>" ("0" for a part that
  // is missing or not text), the kernel version, the build's architecture
  // and the memory class of `physicalMemoryBytes`.
  static AppSignalContext makeContext(const platform::sys::Bundle& bundle, std::uint64_t physicalMemoryBytes);
  // Whole gibibytes below 9 → "up_to_8GB", below 17 → "up_to_16GB", below
  // 33 → "up_to_32GB", else "over_32GB".
  static std::string_view memoryClass(std::uint64_t physicalMemoryBytes);

 private:
  struct ClientState;
  class ClientWorker;

  void enqueue(Task task);
  std::string installation();

  Published<bool> enabled_;
  Published<bool> locationEnabled_;
  Published<bool> feedbackIsBug_{false};
  bool configured_ = false;
  AppSignalContext context_;
  bool started_ = false;
  platform::sys::DefaultsStore& defaults_;
  std::unique_ptr<TelemetrySession> telemetrySession_;
  std::string currentBuild_;
  std::string supportAppName_;
  SupportPresenter* presenter_ = nullptr;
  // Shared with the queued tasks, which may run after the facade is gone.
  std::shared_ptr<ClientState> state_;
  ClientQueue clientQueue_;
  std::unique_ptr<ClientWorker> worker_;  // last: stopped before the rest goes
};

}  // namespace talvex
