#include "test_support/desktop/accessibility_bus.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "test_support/base/text_file.h"

namespace test_support::desktop {

namespace {


std::optional<std::string> replaceVariable(const char* name, const std::string& value) {
  std::optional<std::string> previous;
  if (const char* old = std::getenv(name)) previous = old;
  setenv(name, value.c_str(), 1);
  return previous;
}

void restoreVariable(const char* name, const std::optional<std::string>& previous) {
  if (previous) {
    setenv(name, previous->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

AccessibilityBus::AccessibilityBus(const std::string& displayName) {
  const auto runtime = folder_.path() / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);

  const auto addressFile = folder_.path() / "address";
  session_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
      addressFile, folder_.path() / "session.log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const std::string text = readTextFileOrEmpty(addressFile);
    if (const auto end = text.find('\n'); end != std::string::npos && end > 0) {
      address_ = text.substr(0, end);
      break;
    }
    if (!session_->running() || std::chrono::steady_clock::now() >= deadline) {
      session_->stop(SIGKILL);
      throw std::runtime_error("the D-Bus session did not start:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  previousAddress_ = replaceVariable("DBUS_SESSION_BUS_ADDRESS", address_);
  previousDisplay_ = replaceVariable("DISPLAY", displayName);
  previousRuntime_ = replaceVariable("XDG_RUNTIME_DIR", runtime.string());
  // The accessibility switch is kept in memory, not in the user's settings.
  previousGSettings_ = replaceVariable("GSETTINGS_BACKEND", "memory");

  launcher_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
      folder_.path() / "launcher.log", folder_.path() / "launcher.log");
  for (;;) {
    const ProgramResult answer = runProgram({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                                             "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                                            std::chrono::seconds(5));
    if (answer.status == 0 && answer.output.find("unix:") != std::string::npos) break;
    if (!launcher_->running() || std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("the accessibility bus did not start:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

AccessibilityBus::~AccessibilityBus() {
  if (launcher_) launcher_->stop(SIGTERM);
  session_->stop(SIGTERM);
  restoreVariable("DBUS_SESSION_BUS_ADDRESS", previousAddress_);
  restoreVariable("DISPLAY", previousDisplay_);
  restoreVariable("XDG_RUNTIME_DIR", previousRuntime_);
  restoreVariable("GSETTINGS_BACKEND", previousGSettings_);
}

std::string AccessibilityBus::log() const {
  return readTextFileOrEmpty(folder_.path() / "session.log") + readTextFileOrEmpty(folder_.path() / "launcher.log");
}

}  // namespace test_support::desktop
