#pragma once

#include <cstdint>
#include <functional>

// System-wide hot keys as the application sees them: key combinations named
// by virtual key codes of the ANSI layout and modifier bits (command 0x0100,
// shift 0x0200, option 0x0800, control 0x1000), events carrying a
// four-character signature and an identifier, and handlers that either
// consume an event (status 0) or pass it on to the next one.
namespace platform::desktop {

// Statuses shared by every implementation.
inline constexpr std::int32_t kHotKeyNoErr = 0;
inline constexpr std::int32_t kHotKeyEventNotHandled = -9874;
// No display to register with.
inline constexpr std::int32_t kHotKeyServiceUnavailable = -1;
// A key code or modifier that the keyboard cannot produce.
inline constexpr std::int32_t kHotKeyParameterError = -50;

inline constexpr std::uint32_t kHotKeyPressed = 5;
inline constexpr std::uint32_t kHotKeyReleased = 6;
// A registration that succeeded went wrong later: a service that binds its
// keys through the desktop (which may ask the user) learns only afterwards
// that a combination was refused or left without keys.
inline constexpr std::uint32_t kHotKeyLost = 7;
// A hot key that was lost is bound again (the desktop's portal came back).
inline constexpr std::uint32_t kHotKeyBound = 8;

namespace HotKeyModifier {
inline constexpr std::uint32_t command = 0x0100;
inline constexpr std::uint32_t shift = 0x0200;
inline constexpr std::uint32_t option = 0x0800;
inline constexpr std::uint32_t control = 0x1000;
}  // namespace HotKeyModifier

// A four-character code packed big-endian ("TLVX" -> 0x544C5658).
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

struct HotKeyID {
  std::uint32_t signature = 0;
  std::uint32_t id = 0;
  bool operator==(const HotKeyID&) const = default;
};

struct HotKeyEvent {
  HotKeyID hotKey;
  std::uint32_t kind = kHotKeyPressed;  // kHotKeyPressed, kHotKeyReleased, kHotKeyLost or kHotKeyBound
};

// Answers kHotKeyNoErr to consume the event, anything else to pass it on.
using HotKeyHandler = std::function<std::int32_t(const HotKeyEvent&)>;

// Handles of installed handlers and registered hot keys; 0 is none.
using HotKeyHandlerRef = std::uint64_t;
using HotKeyRef = std::uint64_t;

class HotKeyService {
 public:
  virtual ~HotKeyService() = default;

  // Whether the session cannot offer global hot keys to applications at all
  // (a Wayland session without the portal's shortcuts): the desktop's own
  // shortcut settings then run the application's command line instead.
  virtual bool globalHotKeysUnavailable() const = 0;

  // Adds `handler` after those installed before; events are offered to the
  // handlers in that order until one consumes them. Handlers run on the
  // service's own thread. Returns a status; on success `handlerRef` is set.
  virtual std::int32_t installHandler(HotKeyHandler handler, HotKeyHandlerRef& handlerRef) = 0;
  // After it returns the handler is not running and never runs again.
  // Unknown handles are ignored.
  virtual void removeHandler(HotKeyHandlerRef handlerRef) = 0;

  // Registers the combination under `hotKey`. Returns a status; on success
  // `hotKeyRef` is set, on failure nothing stays registered.
  virtual std::int32_t registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID hotKey,
                                      HotKeyRef& hotKeyRef) = 0;
  // Unknown handles are ignored.
  virtual void unregisterHotKey(HotKeyRef hotKeyRef) = 0;
};

}  // namespace platform::desktop
