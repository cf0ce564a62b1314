#include "platform/desktop/desktop_session.h"

#include <gtest/gtest.h>

#include <memory>

#include "test_support/desktop/session_bus.h"
#include "test_support/desktop/stand_in_portal.h"
#include "test_support/process/process_helpers.h"

namespace platform::desktop {
namespace {

using test_support::process::ScopedEnvironmentVariable;

TEST(DesktopSession, EachSessionGetsItsWayToHotKeysAndKeystrokes) {
  struct Case {
    SessionOffer offer;
    HotKeyWay hotKeys;
    KeystrokeWay keystrokes;
  };
  const Case cases[] = {
      // X11 grabs keys and fakes keystrokes whatever else runs.
      {{.wayland = false, .portalShortcuts = true, .virtualKeyboard = true, .remoteDesktop = true},
       HotKeyWay::x11,
       KeystrokeWay::xtest},
      // KDE Plasma: the portal's shortcuts; the virtual keyboard types
      // without asking, so it goes before the portal's keyboard.
      {{.wayland = true, .portalShortcuts = true, .virtualKeyboard = true, .remoteDesktop = true},
       HotKeyWay::portal,
       KeystrokeWay::virtualKeyboard},
      // GNOME before its portal had shortcuts: a bound command, and the
      // portal's keyboard.
      {{.wayland = true, .portalShortcuts = false, .virtualKeyboard = false, .remoteDesktop = true},
       HotKeyWay::command,
       KeystrokeWay::remoteDesktop},
      // A compositor without a portal: a bound command and the virtual
      // keyboard.
      {{.wayland = true, .portalShortcuts = false, .virtualKeyboard = true, .remoteDesktop = false},
       HotKeyWay::command,
       KeystrokeWay::virtualKeyboard},
      // Nothing at all: the text stays on the clipboard.
      {{.wayland = true}, HotKeyWay::command, KeystrokeWay::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "wayland " << c.offer.wayland << " shortcuts " << c.offer.portalShortcuts
                                    << " keyboard " << c.offer.virtualKeyboard << " remote " << c.offer.remoteDesktop);
    EXPECT_EQ(hotKeyWayFor(c.offer), c.hotKeys);
    EXPECT_EQ(keystrokeWayFor(c.offer), c.keystrokes);
  }
}

// The session as probed: the environment tells X11 from Wayland, and the
// portal on the session bus tells which interfaces it has. The compositor
// here is none that wtype can reach.
TEST(DesktopSession, TheProbeAsksThePortalOnTheSessionBus) {
  test_support::desktop::PrivateSessionBus bus;
  {
    const ScopedEnvironmentVariable type("XDG_SESSION_TYPE", "x11");
    const ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", std::nullopt);
    const test_support::desktop::StandInPortal portal;
    EXPECT_EQ(probeSessionOffer(), SessionOffer{}) << "an X11 session asks no portal";
  }

  const ScopedEnvironmentVariable type("XDG_SESSION_TYPE", "wayland");
  const ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", "/nonexistent/wayland-0");
  EXPECT_EQ(probeSessionOffer(), SessionOffer{.wayland = true}) << "no portal runs";
  {
    const test_support::desktop::StandInPortal portal(
        test_support::desktop::StandInPortal::Options{.globalShortcuts = true, .remoteDesktop = true});
    EXPECT_EQ(probeSessionOffer(), (SessionOffer{.wayland = true, .portalShortcuts = true, .remoteDesktop = true}));
  }
  {
    const test_support::desktop::StandInPortal portal(
        test_support::desktop::StandInPortal::Options{.globalShortcuts = false, .remoteDesktop = true});
    EXPECT_EQ(probeSessionOffer(), (SessionOffer{.wayland = true, .remoteDesktop = true}));
  }
}

}  // namespace
}  // namespace platform::desktop
