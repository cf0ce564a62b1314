#include "test_support/desktop/xvfb.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "test_support/base/text_file.h"

namespace test_support::desktop {

Xvfb::Xvfb(const std::string& screen) {
  const auto numberFile = folder_.path() / "display";
  // The display number comes on standard output once the server listens.
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen},
      numberFile, folder_.path() / "server.log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const std::string text = readTextFileOrEmpty(numberFile);
    if (const auto end = text.find('\n'); end != std::string::npos && end > 0) {
      display_ = text.substr(0, end);
      display_.insert(display_.begin(), ':');
      return;
    }
    if (!server_->running() || std::chrono::steady_clock::now() >= deadline) {
      server_->stop(SIGKILL);
      throw std::runtime_error("Xvfb did not start:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Xvfb::~Xvfb() { server_->stop(SIGTERM); }

std::string Xvfb::log() const { return readTextFileOrEmpty(folder_.path() / "server.log"); }

}  // namespace test_support::desktop
