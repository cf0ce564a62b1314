#include "platform/desktop/desktop_session.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/desktop/portal_client.h"
#include "platform/sys/process.h"

namespace platform::desktop {

bool isWaylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type != nullptr && std::string_view(type) == "wayland") return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland != nullptr && *wayland != '\0';
}

HotKeyWay hotKeyWayFor(const SessionOffer& offer) {
  if (!offer.wayland) return HotKeyWay::x11;
  return offer.portalShortcuts ? HotKeyWay::portal : HotKeyWay::command;
}

KeystrokeWay keystrokeWayFor(const SessionOffer& offer) {
  if (!offer.wayland) return KeystrokeWay::xtest;
  // The virtual keyboard types without asking the user; the portal asks.
  if (offer.virtualKeyboard) return KeystrokeWay::virtualKeyboard;
  if (offer.remoteDesktop) return KeystrokeWay::remoteDesktop;
  return KeystrokeWay::none;
}

bool portalOffers(std::string_view interface) {
  return portal::interfaceVersion(std::string(interface).c_str(), std::chrono::seconds(2)).has_value();
}

bool virtualKeyboardOffered() {
  // wtype makes its virtual keyboard before it runs its commands, and fails
  // when the compositor has no such protocol; a pause of 1 ms types nothing.
  try {
    return sys::runProcess({"wtype", "-s", "1"}, {}, std::chrono::seconds(3)).status == 0;
  } catch (const sys::ProcessError&) {
    return false;
  }
}

SessionOffer probeSessionOffer() {
  SessionOffer offer;
  offer.wayland = isWaylandSession();
  if (!offer.wayland) return offer;
  offer.portalShortcuts = portalOffers(kGlobalShortcutsInterface);
  offer.virtualKeyboard = virtualKeyboardOffered();
  offer.remoteDesktop = !offer.virtualKeyboard && portalOffers(kRemoteDesktopInterface);
  return offer;
}

}  // namespace platform::desktop
