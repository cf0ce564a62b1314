#include "talvex/dictation/dictation_shortcut.h"

#include <utility>

namespace talvex {

namespace desktop = platform::desktop;

DictationShortcut::DictationShortcut(std::uint32_t hotkeyID, MainExecutor& executor, desktop::HotKeyService& service)
    : hotkeyID_(hotkeyID), executor_(executor), service_(service) {}

DictationShortcut::~DictationShortcut() {
  unregister();
  callbacks_->onPress = nullptr;
  callbacks_->onRelease = nullptr;
  callbacks_->onLost = nullptr;
  callbacks_->onBound = nullptr;
}

void DictationShortcut::setOnPress(Callback callback) { callbacks_->onPress = std::move(callback); }

void DictationShortcut::setOnRelease(Callback callback) { callbacks_->onRelease = std::move(callback); }

void DictationShortcut::setOnLost(Callback callback) { callbacks_->onLost = std::move(callback); }

void DictationShortcut::setOnBound(Callback callback) { callbacks_->onBound = std::move(callback); }

std::optional<std::string> DictationShortcut::registerShortcut(std::uint32_t keyCode, std::uint32_t modifiers) {
  unregister();
  if (service_.globalHotKeysUnavailable()) {
    return "This desktop does not let applications set global shortcuts. Bind the commands shown here in its keyboard "
           "settings.";
  }

  desktop::HotKeyHandlerRef handler = 0;
  const std::int32_t installed =
      service_.installHandler([this](const desktop::HotKeyEvent& event) { return handle(event); }, handler);
  if (installed != desktop::kHotKeyNoErr) {
    return "Could not register the shortcut (" + std::to_string(installed) + ").";
  }
  handler_ = handler;

  desktop::HotKeyRef reference = 0;
  const std::int32_t status =
      service_.registerHotKey(keyCode, modifiers, desktop::HotKeyID{signature, hotkeyID_}, reference);
  if (status == desktop::kHotKeyNoErr) {
    reference_ = reference;
    return std::nullopt;
  }
  unregister();
  return "Shortcut unavailable or in use. Check conflicting shortcuts in other apps (" + std::to_string(status) +
         ").";
}

void DictationShortcut::unregister() {
  if (reference_ != 0) {
    service_.unregisterHotKey(reference_);
    reference_ = 0;
  }
  if (handler_ != 0) {
    service_.removeHandler(handler_);
    handler_ = 0;
  }
}

// Runs on the service's thread: only the checks, the callback itself runs
// later on the main executor, each event in a task of its own.
std::int32_t DictationShortcut::handle(const desktop::HotKeyEvent& event) const {
  if (event.hotKey.signature != signature || event.hotKey.id != hotkeyID_) return desktop::kHotKeyEventNotHandled;
  const std::uint32_t kind = event.kind;
  executor_.post([callbacks = callbacks_, kind] {
    const Callback& callback = kind == desktop::kHotKeyReleased ? callbacks->onRelease
                               : kind == desktop::kHotKeyLost   ? callbacks->onLost
                               : kind == desktop::kHotKeyBound  ? callbacks->onBound
                                                                : callbacks->onPress;
    if (callback) callback();
  });
  return desktop::kHotKeyNoErr;
}

}  // namespace talvex
