#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace platform::desktop {

// Which other application has the keyboard focus, and which of its elements,
// as the accessibility bus tells it: the display server plays no part, so it
// answers in a Wayland session, where no application may ask the
// compositor. It listens on a connection and a thread of its own for the
// toolkits' focus and window events ("object:state-changed:focused",
// "window:activate", "window:deactivate"), which it registers with the bus's
// registry so that applications send them, and reads at start which
// application has an active window.
//
// This process is never the answer: its own windows taking the focus (a
// compositor may give it to the dictation's panel) leave the application the
// focus came from as the answer, while a window of a third application that
// the bus does not know taking it leaves none.
class AtspiFocusTracker {
 public:
  struct Focus {
    pid_t pid = 0;
    // The element that last took the focus there: its bus name and object
    // path; empty when only the window's activation is known.
    std::string busName;
    std::string path;
    bool operator==(const Focus&) const = default;
  };

  // Starts listening in the background; without a session bus or an
  // accessibility bus it never knows anything.
  AtspiFocusTracker();
  ~AtspiFocusTracker();
  AtspiFocusTracker(const AtspiFocusTracker&) = delete;
  AtspiFocusTracker& operator=(const AtspiFocusTracker&) = delete;

  // The other application whose element last took the focus or whose
  // window last became active, until that window is deactivated for a
  // window that is not this process's; none before the first word. Quick:
  // never asks the bus.
  std::optional<Focus> focus() const;
  // An element the bus says is focused, read by someone else (a search for
  // the FOCUSED state): it becomes the answer's element when it belongs to
  // the answer's application. The state at start names no element; this
  // fills it in.
  void noteFocusedElement(const std::string& busName, const std::string& path);
  // Waits until the tracker listens and has read the state at start; false
  // when it cannot listen or `limit` passes first.
  bool waitUntilListening(std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop
