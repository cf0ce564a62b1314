#include "platform/desktop/x11_workspaces.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/desktop/x11_error_trap.h"

namespace platform::desktop {

bool showOnAllWorkspaces(std::uint64_t window, const std::optional<std::string>& displayName) {
  Display* display = XOpenDisplay(displayName ? displayName->c_str() : nullptr);
  if (!display) return false;
  constexpr unsigned long allWorkspaces = 0xFFFFFFFFul;
  const Window handle = static_cast<Window>(window);
  const Atom desktop = XInternAtom(display, "_NET_WM_DESKTOP", False);
  // A window that is gone by now is no failure of the caller's: errors of
  // this connection are watched and dropped.
  x11::watch(display);
  x11::beginCheck(display);
  XChangeProperty(display, handle, desktop, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&allWorkspaces), 1);
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = handle;
  message.xclient.message_type = desktop;
  message.xclient.format = 32;
  message.xclient.data.l[0] = static_cast<long>(allWorkspaces);
  message.xclient.data.l[1] = 1;  // the request comes from an application
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &message);
  x11::endCheck(display);
  x11::forget(display);
  XCloseDisplay(display);
  return true;
}

}  // namespace platform::desktop
