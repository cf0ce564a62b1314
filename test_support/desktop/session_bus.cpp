#include "test_support/desktop/session_bus.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "test_support/base/text_file.h"

namespace test_support::desktop {

namespace {

// The session bus's own configuration without its standard service folders:
// a service installed on the machine (the real desktop portal, say) is never
// started on demand here, where it would take a name that a test's stand-in
// means to own. Only the services a test puts in `services` start so.
std::string configuration(const std::filesystem::path& services) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" +
         services.string() + R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  std::filesystem::create_directories(servicesFolder());
  const auto configFile = folder_.path() / "session.conf";
  writeTextFile(configFile, configuration(servicesFolder()));
  const auto addressFile = folder_.path() / "address";
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + configFile.string(), "--nofork", "--nopidfile",
                               "--print-address=1"},
      addressFile, folder_.path() / "session.log");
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
