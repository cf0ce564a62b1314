#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/hot_key_service.h"
#include "talvex/core/main_executor.h"

namespace talvex {

// One system-wide hot key of the application: registers a key combination
// with the hot-key service, installs its own handler, and turns every press
// and release of its combination into a call of onPress or onRelease on the
// main executor, and a registration the desktop refused or dropped afterwards
// into a call of onLost (onBound when it is bound again). Registration,
// unregistration and destruction happen on the main thread.
class DictationShortcut {
 public:
  using Callback = std::function<void()>;

  // The signature every hot key of the application carries.
  static constexpr std::uint32_t signature = platform::desktop::fourCharCode("TLVX");

  // `executor` and `service` outlive the object.
  DictationShortcut(std::uint32_t hotkeyID, MainExecutor& executor, platform::desktop::HotKeyService& service);
  // Unregisters and drops both callbacks: a press already posted then does
  // nothing.
  ~DictationShortcut();
  DictationShortcut(const DictationShortcut&) = delete;
  DictationShortcut& operator=(const DictationShortcut&) = delete;

  std::uint32_t hotkeyID() const { return hotkeyID_; }
  bool registered() const { return reference_ != 0; }

  void setOnPress(Callback callback);
  void setOnRelease(Callback callback);
  // The registration that succeeded was refused later (a desktop that binds
  // through its portal may ask the user), or the desktop dropped it; the hot
  // key stays registered, in case the desktop binds it after all.
  void setOnLost(Callback callback);
  // The desktop bound the lost hot key after all.
  void setOnBound(Callback callback);

  // Registers `keyCode` (an ANSI virtual key code) with `modifiers` (command
  // 0x0100, option 0x0800, control 0x1000) in place of any earlier
  // registration. None on success, otherwise the message to show; after a
  // failure nothing stays registered.
  std::optional<std::string> registerShortcut(std::uint32_t keyCode, std::uint32_t modifiers);
  // Removes the hot key and the handler; harmless when not registered.
  void unregister();

 private:
  struct Callbacks {
    Callback onPress;
    Callback onRelease;
    Callback onLost;
    Callback onBound;
  };

  std::int32_t handle(const platform::desktop::HotKeyEvent& event) const;

  std::uint32_t hotkeyID_;
  MainExecutor& executor_;
  platform::desktop::HotKeyService& service_;
  platform::desktop::HotKeyRef reference_ = 0;
  platform::desktop::HotKeyHandlerRef handler_ = 0;
  // Shared with the posted callback tasks; read and changed on the main
  // thread only.
  std::shared_ptr<Callbacks> callbacks_ = std::make_shared<Callbacks>();
};

}  // namespace talvex
