#include "platform/desktop/x11_workspaces.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "test_support/desktop/xvfb.h"

// Last: Xlib's macros clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace platform::desktop {
namespace {

TEST(X11Workspaces, AWindowIsPutOnEveryWorkspace) {
  test_support::desktop::Xvfb xvfb;
  Display* display = XOpenDisplay(xvfb.displayName().c_str());
  ASSERT_TRUE(display);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  XSync(display, False);

  EXPECT_TRUE(showOnAllWorkspaces(window, xvfb.displayName()));
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_DESKTOP", False), 0, 1, False,
                               XA_CARDINAL, &type, &format, &count, &remaining, &data),
            Success);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(format, 32);
  // Xlib hands 32-bit items over as longs, sign-extended.
  EXPECT_EQ(static_cast<std::uint32_t>(*reinterpret_cast<long*>(data)), 0xFFFFFFFFu);
  XFree(data);

  // A window that is gone already, or no display at all, does not fail the
  // caller.
  XDestroyWindow(display, window);
  XSync(display, False);
  EXPECT_TRUE(showOnAllWorkspaces(window, xvfb.displayName()));
  EXPECT_FALSE(showOnAllWorkspaces(1, std::string(":4095")));
  XCloseDisplay(display);
}

}  // namespace
}  // namespace platform::desktop
