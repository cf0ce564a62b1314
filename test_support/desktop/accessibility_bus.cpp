#include "test_support/desktop/accessibility_bus.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "test_support/base/text_file.h"

namespace test_support::desktop {

namespace {

// The folder of the bus's socket: the launcher puts it in XDG_RUNTIME_DIR.
std::filesystem::path privateRuntime(const std::filesystem::path& folder) {
  const auto runtime = folder / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  return runtime;
}

}  // namespace

AccessibilityBus::AccessibilityBus(const std::optional<std::string>& displayName)
    : display_("DISPLAY", displayName),
      runtime_("XDG_RUNTIME_DIR", privateRuntime(folder_.path()).string()),
      // The accessibility switch is kept in memory, not in the user's
      // settings.
      gsettings_("GSETTINGS_BACKEND", "memory") {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  launcher_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
      folder_.path() / "launcher.log", folder_.path() / "launcher.log");
  // Asked for its address only once the launcher started here owns the
  // name: asked before, the session bus would start a second launcher of its
  // own for the call, and the two would race for the bus's socket.
  for (;;) {
    const ProgramResult owned = runProgram({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                            "string:org.a11y.Bus"},
                                           std::chrono::seconds(5));
    if (owned.status == 0 && owned.output.find("boolean true") != std::string::npos) {
      const ProgramResult answer = runProgram({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                                               "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                                              std::chrono::seconds(5));
      if (answer.status == 0 && answer.output.find("unix:") != std::string::npos) break;
    }
    if (!launcher_->running() || std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("the accessibility bus did not start:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

AccessibilityBus::~AccessibilityBus() {
  if (launcher_) launcher_->stop(SIGTERM);
}

std::string AccessibilityBus::log() const {
  return session_.log() + readTextFileOrEmpty(folder_.path() / "launcher.log");
}

}  // namespace test_support::desktop
