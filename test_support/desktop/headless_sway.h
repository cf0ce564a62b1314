#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/base/temporary_directory.h"
#include "test_support/desktop/child_process.h"
#include "test_support/process/process_helpers.h"

// A Wayland compositor of the test's own: sway on its headless backend
// (software rendering, no input devices), with a socket in a runtime folder
// of its own. sway refuses to run as root, so a root test runs it as the
// unprivileged user "nobody", who owns that folder; clients of any user
// connect to the socket by its path. While it lives WAYLAND_DISPLAY names
// the socket, SWAYSOCK its IPC socket (as sway tells the programs of its
// session), XDG_SESSION_TYPE says "wayland" and DISPLAY is unset, so the
// process and the programs it starts afterwards see a Wayland session.
//
// A seat without a keyboard gives no window the keyboard focus, so a virtual
// keyboard (a wtype that waits) stays on the seat, as a real keyboard would.
namespace test_support::desktop {

class HeadlessSway {
 public:
  // Throws std::runtime_error naming the compositor, with its log, when it
  // or the keyboard does not come up.
  HeadlessSway();
  // Stops the keyboard and the compositor by their pids and restores the
  // variables.
  ~HeadlessSway();
  HeadlessSway(const HeadlessSway&) = delete;
  HeadlessSway& operator=(const HeadlessSway&) = delete;

  // The socket's absolute path, as WAYLAND_DISPLAY takes it.
  const std::string& socket() const { return socket_; }
  // swaymsg with `arguments` against this compositor (its IPC socket).
  ProgramResult message(const std::vector<std::string>& arguments) const;
  std::string log() const;
  // The titles of the windows on screen, and of the one with the keyboard
  // focus (none when no window has it), from sway's tree.
  std::vector<std::string> windowTitles() const;
  std::optional<std::string> focusedWindowTitle() const;

  // A rectangle of the screen, in its pixels.
  struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  // Where the window titled `title` shows its own surface (its border and
  // title bar left out); none while no window has that title.
  std::optional<Area> windowArea(const std::string& title) const;
  // Writes what the screen shows in `area` into `file`, as a binary PPM image,
  // through the compositor's screen-copy protocol (grim). Throws naming grim
  // when it fails.
  void screenshot(const Area& area, const std::filesystem::path& file) const;

 private:
  test_support::TemporaryDirectory folder_;
  std::string socket_;
  std::string ipcSocket_;
  std::unique_ptr<ChildProcess> compositor_;
  std::unique_ptr<test_support::process::ScopedEnvironmentVariable> display_;
  std::unique_ptr<test_support::process::ScopedEnvironmentVariable> ipc_;
  std::unique_ptr<test_support::process::ScopedEnvironmentVariable> x11Display_;
  std::unique_ptr<test_support::process::ScopedEnvironmentVariable> sessionType_;
  std::unique_ptr<ChildProcess> keyboard_;
};

}  // namespace test_support::desktop
