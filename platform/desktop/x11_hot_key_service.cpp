#include "platform/desktop/x11_hot_key_service.h"

#include "platform/desktop/hot_key_handlers.h"
#include "platform/desktop/x11_error_trap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace platform::desktop {

std::optional<unsigned long> keysymForVirtualKeyCode(std::uint32_t keyCode) {
  // ANSI virtual key codes: the keyboard's physical positions, not letters in
  // order.
  static constexpr std::array<std::pair<std::uint32_t, unsigned long>, 37> table{{
      {0, XK_a},  {1, XK_s},  {2, XK_d},  {3, XK_f},  {4, XK_h},  {5, XK_g},  {6, XK_z},  {7, XK_x},
      {8, XK_c},  {9, XK_v},  {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r}, {16, XK_y},
      {17, XK_t}, {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {22, XK_6}, {23, XK_5}, {25, XK_9},
      {26, XK_7}, {28, XK_8}, {29, XK_0}, {31, XK_o}, {32, XK_u}, {34, XK_i}, {35, XK_p}, {37, XK_l},
      {38, XK_j}, {40, XK_k}, {45, XK_n}, {46, XK_m}, {49, XK_space},
  }};
  for (const auto& [code, keysym] : table) {
    if (code == keyCode) return keysym;
  }
  return std::nullopt;
}

namespace {

constexpr unsigned int kModifierBits = ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;

// The modifier bit (Mod1Mask...) that holds `keysym`, or 0.
unsigned int modifierHolding(Display* display, KeySym keysym) {
  const KeyCode keycode = XKeysymToKeycode(display, keysym);
  if (keycode == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  unsigned int result = 0;
  for (int modifier = 0; modifier < 8 && result == 0; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[modifier * map->max_keypermod + k] == keycode) {
        result = 1u << modifier;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return result;
}

}  // namespace

struct X11HotKeyService::Impl {
  struct Grab {
    unsigned int keycode = 0;
    unsigned int modifiers = 0;
    std::vector<unsigned int> variants;  // the lock combinations grabbed
    unsigned int locks = 0;              // the lock bits ignored when matching
    HotKeyID hotKey;
    bool pressed = false;
  };

  std::optional<std::string> displayName;

  // Guards the connection and the grabs; every Xlib call on `display` is
  // made under it.
  std::mutex xMutex;
  Display* display = nullptr;
  std::map<HotKeyRef, Grab> grabs;
  HotKeyRef nextGrab = 1;

  HotKeyHandlers handlers;

  std::array<int, 2> wakePipe{-1, -1};
  std::atomic<bool> stopping{false};
  std::thread reader;

  ~Impl();
  // Opens the connection and starts the reader; false when no display can be
  // opened. Called under xMutex.
  bool open();
  void wake();
  void read();
  void translate(const XEvent& event, std::vector<HotKeyEvent>& events);
};

bool X11HotKeyService::Impl::open() {
  if (display != nullptr) return true;
  display = XOpenDisplay(displayName ? displayName->c_str() : nullptr);
  if (display == nullptr) return false;
  x11::watch(display);
  // Without it a held key repeats as release-press pairs; hold mode needs one
  // press and one release.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(display, True, &supported);
  XSync(display, False);

  if (pipe2(wakePipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    wakePipe = {-1, -1};
  }
  reader = std::thread([this] { read(); });
  return true;
}

X11HotKeyService::Impl::~Impl() {
  {
    std::lock_guard lock(xMutex);
    stopping = true;
    wake();
  }
  if (reader.joinable()) reader.join();
  std::lock_guard lock(xMutex);
  if (display != nullptr) {
    x11::forget(display);
    XCloseDisplay(display);
  }
  for (const int fd : wakePipe) {
    if (fd >= 0) close(fd);
  }
}

void X11HotKeyService::Impl::wake() {
  if (wakePipe[1] < 0) return;
  const char byte = 1;
  [[maybe_unused]] const auto written = write(wakePipe[1], &byte, 1);
}

void X11HotKeyService::Impl::read() {
  int connection = -1;
  {
    std::lock_guard lock(xMutex);
    connection = ConnectionNumber(display);
  }
  std::vector<HotKeyEvent> events;
  while (!stopping) {
    std::array<pollfd, 2> fds{{{connection, POLLIN, 0}, {wakePipe[0], POLLIN, 0}}};
    // Without a wake-up pipe, look at the queue now and then: a request made
    // on another thread may have read events into Xlib's queue.
    const int ready = poll(fds.data(), wakePipe[0] >= 0 ? 2 : 1, wakePipe[0] >= 0 ? -1 : 100);
    if (ready < 0) continue;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;  // the server went away
    if ((fds[1].revents & POLLIN) != 0) {
      char buffer[64];
      while (::read(wakePipe[0], buffer, sizeof buffer) > 0) {
      }
    }
    if (stopping) return;
    events.clear();
    {
      std::lock_guard lock(xMutex);
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        translate(event, events);
      }
    }
    for (const HotKeyEvent& event : events) handlers.dispatch(event);
  }
}

void X11HotKeyService::Impl::translate(const XEvent& event, std::vector<HotKeyEvent>& events) {
  if (event.type != KeyPress && event.type != KeyRelease) return;
  const XKeyEvent& key = event.xkey;
  if (event.type == KeyPress) {
    for (auto& [ref, grab] : grabs) {
      if (grab.keycode != key.keycode) continue;
      if ((key.state & kModifierBits & ~grab.locks) != grab.modifiers) continue;
      // A key held down repeats its press; the hot key was pressed once.
      if (!grab.pressed) {
        grab.pressed = true;
        events.push_back({grab.hotKey, kHotKeyPressed});
      }
      return;
    }
    return;
  }
  // The release ends the press whatever modifiers were let go first.
  for (auto& [ref, grab] : grabs) {
    if (grab.keycode == key.keycode && grab.pressed) {
      grab.pressed = false;
      events.push_back({grab.hotKey, kHotKeyReleased});
    }
  }
}

X11HotKeyService::X11HotKeyService(std::optional<std::string> displayName) : impl_(std::make_unique<Impl>()) {
  impl_->displayName = std::move(displayName);
}

X11HotKeyService::~X11HotKeyService() = default;

X11HotKeyService& X11HotKeyService::shared() {
  static X11HotKeyService service;
  return service;
}

bool X11HotKeyService::globalHotKeysUnavailable() const { return isWaylandSession(); }

std::int32_t X11HotKeyService::installHandler(HotKeyHandler handler, HotKeyHandlerRef& handlerRef) {
  {
    std::lock_guard lock(impl_->xMutex);
    if (!impl_->open()) return kHotKeyServiceUnavailable;
  }
  handlerRef = impl_->handlers.install(std::move(handler));
  return kHotKeyNoErr;
}

void X11HotKeyService::removeHandler(HotKeyHandlerRef handlerRef) { impl_->handlers.remove(handlerRef); }

std::int32_t X11HotKeyService::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID hotKey,
                                              HotKeyRef& hotKeyRef) {
  std::lock_guard lock(impl_->xMutex);
  if (!impl_->open()) return kHotKeyServiceUnavailable;
  Display* display = impl_->display;

  const auto keysym = keysymForVirtualKeyCode(keyCode);
  if (!keysym) return kHotKeyParameterError;
  const KeyCode keycode = XKeysymToKeycode(display, *keysym);
  if (keycode == 0) return kHotKeyParameterError;

  // The modifier bits of the server that hold the keys named by the mask;
  // they are read each time, since the keyboard map may change.
  unsigned int state = 0;
  const std::array<std::pair<std::uint32_t, KeySym>, 2> mapped{{
      {HotKeyModifier::command, XK_Super_L},
      {HotKeyModifier::option, XK_Alt_L},
  }};
  for (const auto& [bit, modifierKey] : mapped) {
    if ((modifiers & bit) == 0) continue;
    const unsigned int modifier = modifierHolding(display, modifierKey);
    if (modifier == 0) return kHotKeyParameterError;
    state |= modifier;
  }
  if ((modifiers & HotKeyModifier::control) != 0) state |= ControlMask;
  if ((modifiers & HotKeyModifier::shift) != 0) state |= ShiftMask;

  const unsigned int numLock = modifierHolding(display, XK_Num_Lock);
  Impl::Grab grab{.keycode = keycode,
                  .modifiers = state,
                  .variants = {},
                  .locks = (LockMask | numLock) & ~state,
                  .hotKey = hotKey,
                  .pressed = false};
  for (const unsigned int variant : {0u, static_cast<unsigned int>(LockMask), numLock, LockMask | numLock}) {
    if ((variant & state) != 0) continue;  // NumLock unmapped, or a lock bit the combination uses
    if (std::find(grab.variants.begin(), grab.variants.end(), variant) == grab.variants.end()) {
      grab.variants.push_back(variant);
    }
  }

  const Window root = DefaultRootWindow(display);
  x11::beginCheck(display);
  for (const unsigned int variant : grab.variants) {
    XGrabKey(display, keycode, state | variant, root, False, GrabModeAsync, GrabModeAsync);
  }
  const int error = x11::endCheck(display);
  if (error != 0) {
    // Ungrabbing leaves another client's grab alone and removes ours.
    x11::beginCheck(display);
    for (const unsigned int variant : grab.variants) XUngrabKey(display, keycode, state | variant, root);
    x11::endCheck(display);
  }
  impl_->wake();  // the syncs may have queued events the reader has not seen
  if (error != 0) return error;

  hotKeyRef = impl_->nextGrab++;
  impl_->grabs.emplace(hotKeyRef, std::move(grab));
  return kHotKeyNoErr;
}

void X11HotKeyService::unregisterHotKey(HotKeyRef hotKeyRef) {
  std::lock_guard lock(impl_->xMutex);
  const auto found = impl_->grabs.find(hotKeyRef);
  if (found == impl_->grabs.end() || impl_->display == nullptr) return;
  const Impl::Grab& grab = found->second;
  const Window root = DefaultRootWindow(impl_->display);
  x11::beginCheck(impl_->display);
  for (const unsigned int variant : grab.variants) {
    XUngrabKey(impl_->display, grab.keycode, grab.modifiers | variant, root);
  }
  x11::endCheck(impl_->display);
  impl_->grabs.erase(found);
  impl_->wake();
}

}  // namespace platform::desktop
