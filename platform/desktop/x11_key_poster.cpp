#include "platform/desktop/x11_key_poster.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <mutex>

#include "platform/desktop/x11_error_trap.h"
#include "platform/desktop/x11_hot_key_service.h"

namespace platform::desktop {

struct X11KeyPoster::Impl {
  std::optional<std::string> displayName;
  std::mutex mutex;
  Display* display = nullptr;

  bool open() {
    if (display != nullptr) return true;
    display = XOpenDisplay(displayName ? displayName->c_str() : nullptr);
    if (display == nullptr) return false;
    x11::watch(display);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
      close();
      return false;
    }
    return true;
  }

  void close() {
    if (display == nullptr) return;
    x11::forget(display);
    XCloseDisplay(display);
    display = nullptr;
  }

  KeyCode keycode(std::uint32_t virtualKeyCode) {
    const auto keysym = keysymForVirtualKeyCode(virtualKeyCode);
    return keysym ? XKeysymToKeycode(display, *keysym) : 0;
  }
};

X11KeyPoster::X11KeyPoster(std::optional<std::string> displayName) : impl_(std::make_unique<Impl>()) {
  impl_->displayName = std::move(displayName);
}

X11KeyPoster::~X11KeyPoster() { impl_->close(); }

bool X11KeyPoster::prepareKeystroke(std::uint32_t keyCode) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->open()) return false;
  return impl_->keycode(keyCode) != 0 && XKeysymToKeycode(impl_->display, XK_Control_L) != 0;
}

void X11KeyPoster::postKeystroke(pid_t, std::uint32_t keyCode, std::uint64_t flags) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->open()) return;
  Display* display = impl_->display;
  const KeyCode key = impl_->keycode(keyCode);
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  if (key == 0 || control == 0) return;

  x11::beginCheck(display);
  // The hot key's modifiers may still be down; with them the keystroke would
  // be another one.
  std::array<char, 32> keys{};
  XQueryKeymap(display, keys.data());
  for (const KeySym held : {XK_Super_L, XK_Super_R, XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R, XK_Shift_L,
                            XK_Shift_R, XK_Control_L, XK_Control_R}) {
    const KeyCode code = XKeysymToKeycode(display, held);
    if (code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0) XTestFakeKeyEvent(display, code, False, CurrentTime);
  }
  const bool command = (flags & KeyPoster::commandFlag) != 0;
  if (command) XTestFakeKeyEvent(display, control, True, CurrentTime);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  if (command) XTestFakeKeyEvent(display, control, False, CurrentTime);
  x11::endCheck(display);
}

}  // namespace platform::desktop
