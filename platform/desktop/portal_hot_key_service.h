#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/hot_key_service.h"

namespace platform::desktop {

// Hot keys through the desktop portal's global shortcuts
// (org.freedesktop.portal.GlobalShortcuts on the session bus), for Wayland
// sessions whose portal offers them. Every change of the registered set binds
// the whole set again in a fresh portal session, each hot key as a shortcut
// named after its HotKeyID with the combination as the preferred trigger; the
// desktop decides the keys in the end, and may ask the user first. A press
// of a bound shortcut is kHotKeyPressed, its release kHotKeyReleased; a
// shortcut that the desktop refuses or leaves without keys is kHotKeyLost.
// So is every shortcut when the portal closes the session or leaves the bus
// (it stopped or restarted): once it is back the set is bound again, and
// each lost shortcut bound then is kHotKeyBound. Registration therefore
// succeeds at once; the portal's work is done on a thread of the service's
// own, where the handlers run too.
class PortalHotKeyService final : public HotKeyService {
 public:
  // `descriptions` say what each hot key (by HotKeyID::id) does, as the
  // desktop shows it to the user; "Shortcut <id>" where none is given.
  explicit PortalHotKeyService(std::map<std::uint32_t, std::string> descriptions = {});
  ~PortalHotKeyService() override;
  PortalHotKeyService(const PortalHotKeyService&) = delete;
  PortalHotKeyService& operator=(const PortalHotKeyService&) = delete;

  // The trigger the portal is asked to prefer, written in the desktop
  // portal's own notation ("LOGO+ALT+d"); none for a key code without a key name.
  static std::optional<std::string> preferredTrigger(std::uint32_t keyCode, std::uint32_t modifiers);
  // The portal's shortcut id of a hot key ("TLVX-2").
  static std::string shortcutID(HotKeyID hotKey);

  bool globalHotKeysUnavailable() const override;
  // kHotKeyServiceUnavailable without a session bus.
  std::int32_t installHandler(HotKeyHandler handler, HotKeyHandlerRef& handlerRef) override;
  void removeHandler(HotKeyHandlerRef handlerRef) override;
  // kHotKeyParameterError for a key code without a key name,
  // kHotKeyServiceUnavailable without a session bus.
  std::int32_t registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID hotKey,
                              HotKeyRef& hotKeyRef) override;
  void unregisterHotKey(HotKeyRef hotKeyRef) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop
