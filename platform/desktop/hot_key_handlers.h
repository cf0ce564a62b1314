#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "platform/desktop/hot_key_service.h"

namespace platform::desktop {

// The chain of installed handlers that every hot-key service offers its
// events to: in the order installed, until one consumes the event.
// Thread-safe; a handler may remove itself while it runs.
class HotKeyHandlers {
 public:
  HotKeyHandlerRef install(HotKeyHandler handler);
  // After it returns the handler is not running and never runs again.
  void remove(HotKeyHandlerRef ref);
  void dispatch(const HotKeyEvent& event);

 private:
  // Held while handlers run, so that a removed handler is known to be idle.
  std::recursive_mutex mutex_;
  std::vector<std::pair<HotKeyHandlerRef, HotKeyHandler>> handlers_;
  HotKeyHandlerRef next_ = 1;
};

}  // namespace platform::desktop
