#pragma once

#include <memory>
#include <string>

#include "test_support/base/temporary_directory.h"
#include "test_support/desktop/child_process.h"

// An X server of the test's own, without a window manager. Xvfb picks a free
// display itself (-displayfd), so tests running in parallel never collide.
namespace test_support::desktop {

class Xvfb {
 public:
  // Starts the server with one screen of `screen` ("WxHxDEPTH") and waits
  // until it accepts connections. Throws std::runtime_error with the
  // server's log when it does not come up.
  explicit Xvfb(const std::string& screen = "640x480x24");
  // Stops the server by its pid.
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<n>", for XOpenDisplay and DISPLAY.
  const std::string& displayName() const { return display_; }
  pid_t pid() const { return server_->pid(); }
  std::string log() const;

 private:
  test_support::TemporaryDirectory folder_;
  std::string display_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace test_support::desktop
