#pragma once

#include <sys/types.h>

#include <X11/Xlib.h>

// Finding and focusing a test's own window on an X server without a window
// manager (Xvfb).
namespace test_support::desktop {

// The top-level window whose _NET_WM_PID is `pid`, or 0 while it has none.
Window topLevelWindowOf(Display* display, pid_t pid);

// Names `window` the active one on the root window, as a window manager
// would, and waits until the server has it.
void makeActiveWindow(Display* display, Window window);

}  // namespace test_support::desktop
