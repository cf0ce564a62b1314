#pragma once

#include <memory>
#include <optional>
#include <string>

#include "test_support/base/temporary_directory.h"
#include "test_support/desktop/child_process.h"
#include "test_support/desktop/session_bus.h"
#include "test_support/process/process_helpers.h"

// A D-Bus session of the test's own with the accessibility bus launched on
// it, for an X display the test started, or for none (a Wayland session).
// While it lives the process's DBUS_SESSION_BUS_ADDRESS and DISPLAY point at
// them (DISPLAY is unset without a display), so the process and the programs
// it starts afterwards use them and nothing of the user's session.
// Applications must start after it: one started before the accessibility bus
// never registers with it.
namespace test_support::desktop {

class AccessibilityBus {
 public:
  // Throws std::runtime_error with the logs when a daemon does not come up.
  explicit AccessibilityBus(const std::optional<std::string>& displayName);
  // Stops the launcher and the session bus by their pids and restores the
  // two variables.
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  const std::string& sessionAddress() const { return session_.address(); }
  std::string log() const;

 private:
  test_support::TemporaryDirectory folder_;
  test_support::process::ScopedEnvironmentVariable display_;
  test_support::process::ScopedEnvironmentVariable runtime_;
  test_support::process::ScopedEnvironmentVariable gsettings_;
  // After the variables: a service the bus starts on demand inherits them,
  // so nothing it makes lands in a folder that tests running beside this
  // one share.
  PrivateSessionBus session_;
  std::unique_ptr<ChildProcess> launcher_;
};

}  // namespace test_support::desktop
