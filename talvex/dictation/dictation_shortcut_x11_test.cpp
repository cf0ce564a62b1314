#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) after GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/x11_hot_key_service.h"
#include "talvex/core/manual_main_executor.h"
#include "talvex/dictation/dictation_shortcut.h"
#include "talvex/dictation/dictation_shortcut_preset.h"
#include "test_support/desktop/xvfb.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;

// The hot keys against a real X server: a private Xvfb, key presses made
// with XTest by a second client.
class DictationShortcutX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    xvfb_ = std::make_unique<test_support::desktop::Xvfb>();
    keyboard_ = XOpenDisplay(xvfb_->displayName().c_str());
    ASSERT_NE(keyboard_, nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(keyboard_, &event, &error, &major, &minor));
    service_ = std::make_unique<platform::desktop::X11HotKeyService>(xvfb_->displayName());
  }

  void TearDown() override {
    dictation_.reset();
    translation_.reset();
    service_.reset();
    if (keyboard_ != nullptr) XCloseDisplay(keyboard_);
  }

  void attach(DictationShortcut& shortcut, const std::string& name) {
    shortcut.setOnPress([this, name] { calls_.push_back(name + " press"); });
    shortcut.setOnRelease([this, name] { calls_.push_back(name + " release"); });
  }

  void key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(keyboard_, XKeysymToKeycode(keyboard_, keysym), down ? True : False, CurrentTime);
  }

  // Presses the modifiers, taps the key, lets go in reverse order.
  void chord(const std::vector<KeySym>& modifiers, KeySym keysym) {
    for (const KeySym modifier : modifiers) key(modifier, true);
    key(keysym, true);
    key(keysym, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key(*it, false);
    XSync(keyboard_, False);
  }

  // Runs the main executor until `count` callbacks were made.
  void waitForCalls(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (calls_.size() < count && std::chrono::steady_clock::now() < deadline) {
      executor_.runUntilIdle();
      std::this_thread::sleep_for(2ms);
    }
    executor_.runUntilIdle();
  }

  std::unique_ptr<test_support::desktop::Xvfb> xvfb_;
  Display* keyboard_ = nullptr;
  std::unique_ptr<platform::desktop::X11HotKeyService> service_;
  ManualMainExecutor executor_;
  std::vector<std::string> calls_;
  std::unique_ptr<DictationShortcut> dictation_;
  std::unique_ptr<DictationShortcut> translation_;
};

TEST_F(DictationShortcutX11, PressAndReleaseReachOnlyTheirOwnObject) {
  dictation_ = std::make_unique<DictationShortcut>(kDictationHotKeyID, executor_, *service_);
  translation_ = std::make_unique<DictationShortcut>(kTranslationHotKeyID, executor_, *service_);
  attach(*dictation_, "dictation");
  attach(*translation_, "translation");
  const auto preset = DictationShortcutPreset::optionCommandD;
  ASSERT_EQ(dictation_->registerShortcut(keyCode(preset), modifiers(preset)), std::nullopt);
  ASSERT_EQ(translation_->registerShortcut(TranslationShortcut::keyCode, TranslationShortcut::modifiers),
            std::nullopt);

  chord({XK_Alt_L, XK_Super_L}, XK_d);
  waitForCalls(2);
  EXPECT_EQ(calls_, (std::vector<std::string>{"dictation press", "dictation release"}));

  // A held key repeats its press; the hot key is pressed once.
  calls_.clear();
  key(XK_Alt_L, true);
  key(XK_Super_L, true);
  key(XK_t, true);
  key(XK_t, true);
  key(XK_t, false);
  key(XK_Super_L, false);
  key(XK_Alt_L, false);
  XSync(keyboard_, False);
  waitForCalls(2);
  EXPECT_EQ(calls_, (std::vector<std::string>{"translation press", "translation release"}));

  // With NumLock on the combination still works.
  calls_.clear();
  key(XK_Num_Lock, true);
  key(XK_Num_Lock, false);
  chord({XK_Alt_L, XK_Super_L}, XK_d);
  key(XK_Num_Lock, true);
  key(XK_Num_Lock, false);
  XSync(keyboard_, False);
  waitForCalls(2);
  EXPECT_EQ(calls_, (std::vector<std::string>{"dictation press", "dictation release"}));

  // Unregistered: the combination goes to nobody. The translation key
  // pressed afterwards shows that the earlier one was seen and dropped.
  calls_.clear();
  dictation_->unregister();
  chord({XK_Alt_L, XK_Super_L}, XK_d);
  chord({XK_Alt_L, XK_Super_L}, XK_t);
  waitForCalls(2);
  EXPECT_EQ(calls_, (std::vector<std::string>{"translation press", "translation release"}));
}

TEST_F(DictationShortcutX11, ACombinationHeldByAnotherClientIsRefusedAndNothingStaysGrabbed) {
  // Another client grabs Alt+Super+D with NumLock on only.
  Display* other = XOpenDisplay(xvfb_->displayName().c_str());
  ASSERT_NE(other, nullptr);
  const KeyCode d = XKeysymToKeycode(other, XK_d);
  const Window root = DefaultRootWindow(other);
  XGrabKey(other, d, Mod1Mask | Mod4Mask | Mod2Mask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  dictation_ = std::make_unique<DictationShortcut>(kDictationHotKeyID, executor_, *service_);
  EXPECT_EQ(dictation_->registerShortcut(2, 0x0900),
            "Shortcut unavailable or in use. Check conflicting shortcuts in other apps (10).");
  EXPECT_FALSE(dictation_->registered());
  XCloseDisplay(other);

  // Every variant is free again: a third client grabs them all.
  Display* third = XOpenDisplay(xvfb_->displayName().c_str());
  ASSERT_NE(third, nullptr);
  XSync(third, False);
  static int error = 0;
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent* event) {
    error = event->error_code;
    return 0;
  });
  for (const unsigned int locks : {0u, static_cast<unsigned int>(LockMask), static_cast<unsigned int>(Mod2Mask),
                                   static_cast<unsigned int>(LockMask | Mod2Mask)}) {
    XGrabKey(third, d, Mod1Mask | Mod4Mask | locks, root, False, GrabModeAsync, GrabModeAsync);
  }
  XSync(third, False);
  XSetErrorHandler(previous);
  EXPECT_EQ(error, 0);
  XCloseDisplay(third);
}

TEST(DictationShortcutWithoutDisplay, RegisteringFailsWithStatusMinusOne) {
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  platform::desktop::X11HotKeyService service(std::string(":65000"));
  ManualMainExecutor executor;
  DictationShortcut shortcut(kDictationHotKeyID, executor, service);
  EXPECT_EQ(shortcut.registerShortcut(2, 0x0900), "Could not register the shortcut (-1).");
}

TEST(WaylandSession, IsRecognisedFromTheEnvironment) {
  unsetenv("WAYLAND_DISPLAY");
  setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_FALSE(platform::desktop::isWaylandSession());
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_TRUE(platform::desktop::isWaylandSession());
  unsetenv("XDG_SESSION_TYPE");
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_TRUE(platform::desktop::isWaylandSession());
  unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
}  // namespace talvex
