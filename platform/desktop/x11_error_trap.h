#pragma once

#include <X11/Xlib.h>

// Xlib reports protocol errors through one process-wide handler whose
// default ends the process. The connections of this folder are watched: their
// errors are recorded while a check is open and ignored otherwise; errors of
// other connections go to the handler that was installed before.
//
// Include only from .cpp files: Xlib's macros clash with other headers.
namespace platform::desktop::x11 {

// Starts and stops watching a connection of our own.
void watch(Display* display);
void forget(Display* display);

// Opens a check on `display`: the first error from now on is kept.
void beginCheck(Display* display);
// Waits for the server to answer everything sent (XSync), closes the check
// and returns the first error code seen since beginCheck, or 0.
int endCheck(Display* display);

}  // namespace platform::desktop::x11
