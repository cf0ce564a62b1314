#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>

namespace platform::desktop {

// Which application has the keyboard focus, as the accessibility bus tells
// it: the display server plays no part, so it answers in a Wayland session,
// where no application may ask the compositor. It listens on a connection
// and a thread of its own for the toolkits' focus and window events
// ("object:state-changed:focused", "window:activate", "window:deactivate"),
// which it registers with the bus's registry so that applications send
// them, and reads at start which application has an active window.
class AtspiFocusTracker {
 public:
  // Starts listening in the background; without a session bus or an
  // accessibility bus it never knows anything.
  AtspiFocusTracker();
  ~AtspiFocusTracker();
  AtspiFocusTracker(const AtspiFocusTracker&) = delete;
  AtspiFocusTracker& operator=(const AtspiFocusTracker&) = delete;

  // The process of the application whose element last took the focus or
  // whose window last became active, until that window is deactivated; none
  // before the first word and after a deactivation. Quick: never asks the
  // bus.
  std::optional<pid_t> focusedProcess() const;
  // Waits until the tracker listens and has read the state at start; false
  // when it cannot listen or `limit` passes first.
  bool waitUntilListening(std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop
