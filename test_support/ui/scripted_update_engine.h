#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "talvex/distribution/app_updates.h"

// The update engine's side of the update controller, played by a test: what
// the controller asked of it, the values it reports, and the delegate whose
// callbacks the test calls.
namespace talvex::testing {

struct EngineScript {
  UpdaterDelegate* delegate = nullptr;
  int made = 0;
  int starts = 0;
  int checks = 0;
  std::optional<std::string> startFailure;
  std::optional<bool> sendsProfile;
  std::map<UpdaterProperty, bool> values;
  std::map<UpdaterProperty, std::vector<std::function<void(bool)>>> observers;

  // The engine's value changes; its observers hear it at once.
  void set(UpdaterProperty property, bool value) {
    values[property] = value;
    for (const auto& observer : observers[property]) observer(value);
  }

  // Makes engines over this script.
  UpdateEngineFactory factory();
};

class ScriptedEngine final : public UpdateEngine {
 public:
  explicit ScriptedEngine(EngineScript& script) : script_(script) {}
  void start() override {
    ++script_.starts;
    if (script_.startFailure) throw std::runtime_error(*script_.startFailure);
  }
  void checkForUpdates() override { ++script_.checks; }
  void setAutomaticallyChecksForUpdates(bool on) override {
    script_.set(UpdaterProperty::automaticallyChecksForUpdates, on);
  }
  void setAutomaticallyDownloadsUpdates(bool on) override {
    script_.set(UpdaterProperty::automaticallyDownloadsUpdates, on);
  }
  void setSendsSystemProfile(bool on) override { script_.sendsProfile = on; }
  UpdaterObservation observe(UpdaterProperty property, std::function<void(bool)> observer) override {
    observer(script_.values[property]);
    script_.observers[property].push_back(std::move(observer));
    return {};
  }

 private:
  EngineScript& script_;
};

inline UpdateEngineFactory EngineScript::factory() {
  return [this](UpdaterDelegate& engineDelegate) -> std::unique_ptr<UpdateEngine> {
    ++made;
    delegate = &engineDelegate;
    return std::make_unique<ScriptedEngine>(*this);
  };
}

// A build that publishes updates: an https feed and a 32-byte key.
inline platform::sys::Bundle publishedUpdatesBundle(
    std::string identifier = "org.example.Dictation",
    std::optional<std::string> feed = std::string("https://updates.example/feed.json"),
    std::optional<std::string> key = std::string(43, 'A') + "=") {
  platform::sys::Bundle::InfoDictionary info;
  if (feed) info.emplace(std::string(kUpdateFeedUrlInfoKey), *feed);
  if (key) info.emplace(std::string(kUpdatePublicKeyInfoKey), *key);
  return platform::sys::Bundle(std::move(identifier), std::move(info));
}

}  // namespace talvex::testing
