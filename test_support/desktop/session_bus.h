#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "test_support/base/temporary_directory.h"
#include "test_support/desktop/child_process.h"
#include "test_support/process/process_helpers.h"

// A D-Bus session bus of the test's own. While it lives the process's
// DBUS_SESSION_BUS_ADDRESS points at it, so the process and the programs it
// starts afterwards use it and nothing of the user's session. It starts on
// demand only the services in its own services folder, none of those the
// machine has installed.
namespace test_support::desktop {

class PrivateSessionBus {
 public:
  // Throws std::runtime_error with the daemon's log when it does not come up.
  PrivateSessionBus();
  // Stops the daemon by its pid and restores the variable.
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }
  // Where a test puts the D-Bus service files of programs the bus may start.
  std::filesystem::path servicesFolder() const { return folder_.path() / "services"; }
  std::string log() const;

 private:
  test_support::TemporaryDirectory folder_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<test_support::process::ScopedEnvironmentVariable> variable_;
};

}  // namespace test_support::desktop
