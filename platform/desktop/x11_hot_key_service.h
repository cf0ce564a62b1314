#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/desktop_session.h"
#include "platform/desktop/hot_key_service.h"

namespace platform::desktop {

// The X11 key symbol of an ANSI virtual key code (letters, digits and the
// space bar), or none.
std::optional<unsigned long> keysymForVirtualKeyCode(std::uint32_t keyCode);

// Hot keys over X11: one private connection, opened by the first installed
// handler, with a reader thread. A combination is grabbed on the root window
// in its four lock variants (none, CapsLock, NumLock, both), so it works
// whatever the lock keys; key repeat is made detectable, so a held key gives
// one press and one release. A grab refused by the server fails with the X
// error code (10 for a combination another client holds) and leaves none of
// the variants grabbed.
class X11HotKeyService final : public HotKeyService {
 public:
  // `displayName` as for XOpenDisplay; none means $DISPLAY.
  explicit X11HotKeyService(std::optional<std::string> displayName = std::nullopt);
  ~X11HotKeyService() override;
  X11HotKeyService(const X11HotKeyService&) = delete;
  X11HotKeyService& operator=(const X11HotKeyService&) = delete;

  // The application's service, made on first use.
  static X11HotKeyService& shared();

  bool globalHotKeysUnavailable() const override;
  std::int32_t installHandler(HotKeyHandler handler, HotKeyHandlerRef& handlerRef) override;
  void removeHandler(HotKeyHandlerRef handlerRef) override;
  std::int32_t registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID hotKey,
                              HotKeyRef& hotKeyRef) override;
  void unregisterHotKey(HotKeyRef hotKeyRef) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop
