#include "test_support/desktop/session_bus.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "test_support/base/text_file.h"

namespace test_support::desktop {

PrivateSessionBus::PrivateSessionBus() {
  const auto addressFile = folder_.path() / "address";
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, addressFile,
      folder_.path() / "session.log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const std::string text = readTextFileOrEmpty(addressFile);
    if (const auto end = text.find('\n'); end != std::string::npos && end > 0) {
      address_ = text.substr(0, end);
      break;
    }
    if (!daemon_->running() || std::chrono::steady_clock::now() >= deadline) {
      daemon_->stop(SIGKILL);
      throw std::runtime_error("the D-Bus session did not start:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  variable_ = std::make_unique<test_support::process::ScopedEnvironmentVariable>("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateSessionBus::~PrivateSessionBus() {
  daemon_->stop(SIGTERM);
  variable_.reset();
}

std::string PrivateSessionBus::log() const { return readTextFileOrEmpty(folder_.path() / "session.log"); }

}  // namespace test_support::desktop
