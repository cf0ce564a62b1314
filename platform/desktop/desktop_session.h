#pragma once

#include <string_view>

// What the user's desktop session offers an application that wants global
// hot keys and keystrokes into other applications, and which way the
// application takes for each. An X11 server lets any client grab keys and
// fake keystrokes; a Wayland compositor lets neither, so there the way
// depends on what the desktop portal and the compositor provide.
namespace platform::desktop {

// Whether this is a Wayland session (XDG_SESSION_TYPE "wayland" or
// WAYLAND_DISPLAY set), where applications cannot grab keys.
bool isWaylandSession();

// How the application's global hot keys are given.
enum class HotKeyWay {
  x11,      // key grabs on the X server
  portal,   // the desktop portal's global shortcuts (press and release)
  command,  // a command line that the desktop's own shortcut settings run
};

// How a keystroke (the paste of the text) reaches the focused application.
enum class KeystrokeWay {
  xtest,            // the X server's test extension
  virtualKeyboard,  // the compositor's virtual keyboard, through wtype
  remoteDesktop,    // the portal's remote-desktop keyboard
  none,             // no way: the text stays on the clipboard
};

// What a session offers, as the two decisions need it.
struct SessionOffer {
  bool wayland = false;
  // The portal answers org.freedesktop.portal.GlobalShortcuts.
  bool portalShortcuts = false;
  // wtype reaches the compositor's virtual-keyboard protocol.
  bool virtualKeyboard = false;
  // The portal answers org.freedesktop.portal.RemoteDesktop.
  bool remoteDesktop = false;

  bool operator==(const SessionOffer&) const = default;
};

HotKeyWay hotKeyWayFor(const SessionOffer& offer);
KeystrokeWay keystrokeWayFor(const SessionOffer& offer);

// The portal interfaces asked for.
inline constexpr std::string_view kGlobalShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
inline constexpr std::string_view kRemoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";

// Whether the desktop portal on the session bus offers `interface` (it has
// a version property there). Waits at most about two seconds, which a portal
// started on demand may need.
bool portalOffers(std::string_view interface);
// Whether wtype is installed and the compositor lets it make a virtual
// keyboard.
bool virtualKeyboardOffered();

// Asks the session: the environment, then, in a Wayland session, the portal
// and the compositor. Slow (up to a few seconds): call it once, at start.
SessionOffer probeSessionOffer();

}  // namespace platform::desktop
