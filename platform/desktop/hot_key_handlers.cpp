#include "platform/desktop/hot_key_handlers.h"

#include <algorithm>

namespace platform::desktop {

HotKeyHandlerRef HotKeyHandlers::install(HotKeyHandler handler) {
  std::lock_guard lock(mutex_);
  const HotKeyHandlerRef ref = next_++;
  handlers_.emplace_back(ref, std::move(handler));
  return ref;
}

void HotKeyHandlers::remove(HotKeyHandlerRef ref) {
  std::lock_guard lock(mutex_);
  std::erase_if(handlers_, [&](const auto& entry) { return entry.first == ref; });
}

void HotKeyHandlers::dispatch(const HotKeyEvent& event) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < handlers_.size(); ++i) {
    const HotKeyHandler handler = handlers_[i].second;  // a handler may remove itself
    if (handler && handler(event) == kHotKeyNoErr) return;
  }
}

}  // namespace platform::desktop
