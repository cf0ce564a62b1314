#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sys/bundle.h"
#include "platform/sys/defaults_store.h"
#include "talvex/core/manual_main_executor.h"
#include "talvex/ui/models/talvex_signals.h"
#include "test_support/base/temporary_directory.h"

// A telemetry facade for the widget tests: its own defaults in a temporary
// folder, a client that answers reports as told, and client work that waits
// in a hand-driven queue.
namespace talvex::testing {

class ScriptedClient final : public TelemetryClient {
 public:
  struct Report {
    std::string message;
    bool bug;
  };

  void setConsent(bool, std::optional<std::string>, bool) override {}
  void event(TalvexEvent event) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(toString(event));
  }
  bool feedback(std::string_view message, bool bug, std::stop_token token) override {
    std::unique_lock lock(mutex_);
    reports_.push_back({std::string(message), bug});
    if (!released_.wait(lock, token, [this] { return !held_; })) return false;
    return answer_;
  }

  // Reports wait for `release` (or a stop request) while held.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  void answer(bool delivered) {
    std::lock_guard lock(mutex_);
    answer_ = delivered;
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // The names of the usage events received, in order; taking them empties the list.
  std::vector<std::string> takeEvents() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any released_;
  bool held_ = false;
  bool answer_ = true;
  std::vector<Report> reports_;
  std::vector<std::string> events_;
};

inline platform::sys::Bundle signalsBundle(bool configured) {
  platform::sys::Bundle::InfoDictionary info{{"CFBundleDisplayName", std::string("Talvex Dictation")},
                                             {"CFBundleShortVersionString", std::string("1.2")},
                                             {"CFBundleVersion", std::string("45")}};
  if (configured) {
    info.emplace("TalvexOrvantaEndpoint", std::string("https://telemetry.example"));
    info.emplace("TalvexOrvantaKey", std::string("key-1"));
  }
  return platform::sys::Bundle("org.example.Dictation", std::move(info));
}

struct SignalsFixture {
  explicit SignalsFixture(bool configured = true) { make(configured); }
  ~SignalsFixture() { client->release(); }

  void make(bool configured) {
    telemetry.reset();
    telemetry = std::make_unique<TalvexSignals>(signalsBundle(configured), *defaults, client,
                                                [this](TalvexSignals::Task task) { queue.post(std::move(task)); });
  }

  test_support::TemporaryDirectory folder;
  std::unique_ptr<platform::sys::DefaultsStore> defaults =
      std::make_unique<platform::sys::DefaultsStore>(folder.path() / "defaults.json");
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  ManualMainExecutor queue;
  std::unique_ptr<TalvexSignals> telemetry;
};

}  // namespace talvex::testing
