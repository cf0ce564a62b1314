#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/atspi_accessibility.h"
#include "platform/desktop/x11_key_poster.h"
#include "talvex/core/manual_main_executor.h"
#include "talvex/dictation/app/qt_pasteboard.h"
#include "talvex/dictation/text_insertion.h"
#include "test_support/desktop/accessibility_bus.h"
#include "test_support/desktop/child_process.h"
#include "test_support/desktop/xvfb.h"
// Xlib's macros after everything else.
#include <X11/Xlib.h>
#include "test_support/desktop/x11_windows.h"
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace talvex {
namespace {

using namespace std::chrono_literals;
namespace desktop = platform::desktop;

// Runs this process's Qt events for `duration`.
void pump(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  do {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < end);
}

// Runs this process's Qt events (the clipboard is served from them) until
// `done` answers true or ten seconds have passed. Events run first: while
// another application waits for the clipboard it cannot answer accessibility
// calls either.
bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pump(50ms);
    if (done()) return true;
  }
  return done();
}

void tap(Display* display, KeySym keysym) {
  const KeyCode code = XKeysymToKeycode(display, keysym);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XSync(display, False);
}

TEST(TextInsertionIntoAQtField, CapturesInsertsAndRefusesMovedCaretAndPasswordField) {
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  test_support::desktop::Xvfb xvfb;
  test_support::desktop::AccessibilityBus bus(xvfb.displayName());

  desktop::AtspiAccessibility accessibility(xvfb.displayName());
  DictationPermissions::requestAccessibility(accessibility);
  ASSERT_TRUE(accessibility.trusted()) << bus.log();

  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  test_support::desktop::ChildProcess window({TEXT_FIELDS_WINDOW});
  unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
  int argc = 1;
  char name[] = "text_insertion_atspi_test";
  char* argv[] = {name, nullptr};
  QGuiApplication application(argc, argv);

  Display* display = XOpenDisplay(xvfb.displayName().c_str());
  ASSERT_NE(display, nullptr);
  Window fieldsWindow = 0;
  ASSERT_TRUE(waitUntil([&] { return (fieldsWindow = test_support::desktop::topLevelWindowOf(display, window.pid())) != 0; }));
  test_support::desktop::makeActiveWindow(display, fieldsWindow);

  desktop::X11KeyPoster keys(xvfb.displayName());
  QtPasteboard pasteboard;
  ManualMainExecutor executor;
  std::vector<std::string> log;
  InsertionContext context{accessibility, pasteboard, keys, executor,
                           [&](std::string_view line) { log.emplace_back(line); }};

  // The application registers with the accessibility bus shortly after it
  // starts.
  std::optional<InsertionTarget> target;
  // The captured field's element, found by its identity.
  const auto field = [&] { return accessibility.element(target->pid, target->field); };
  ASSERT_TRUE(waitUntil([&] { return (target = InsertionTarget::capture(context)).has_value(); }))
      << testing::PrintToString(log);
  EXPECT_EQ(target->pid, window.pid());
  EXPECT_EQ(target->appName, "Text Fields");
  EXPECT_EQ(accessibility.role(field()).value, "AXTextField");
  EXPECT_EQ(target->selection, (desktop::AXTextRange{0, 0}));

  // The hot key's modifiers are still held when the text is ready: they are
  // let go first, or the keystroke would not be a paste.
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Alt_L), True, CurrentTime);
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Super_L), True, CurrentTime);
  XSync(display, False);
  EXPECT_EQ(target->insert(context, "Start: there"), InsertionResult::pasteRequested) << testing::PrintToString(log);
  EXPECT_TRUE(waitUntil([&] { return accessibility.text(field()) == "Start: there"; }))
      << accessibility.text(field()).value_or("(no text)");

  // Later dictations into the same field: a space keeps them apart, none
  // goes before a closing mark.
  // Plain names, not structured bindings: clang 14 cannot capture those in a lambda.
  for (const auto& step : {std::pair<std::string, std::string>{"hello world", "Start: there hello world"},
                           {".", "Start: there hello world."}}) {
    const std::string& dictated = step.first;
    const std::string& shown = step.second;
    ASSERT_TRUE(target = InsertionTarget::capture(context));
    EXPECT_EQ(target->insert(context, dictated), InsertionResult::pasteRequested) << testing::PrintToString(log);
    EXPECT_TRUE(waitUntil([&] { return accessibility.text(field()) == shown; }))
        << accessibility.text(field()).value_or("(no text)");
  }

  // The caret moves between capture and delivery: nothing is pasted.
  ASSERT_TRUE(target = InsertionTarget::capture(context));
  EXPECT_EQ(target->selection, (desktop::AXTextRange{25, 0}));
  tap(display, XK_Left);
  ASSERT_TRUE(waitUntil([&] {
    return accessibility.selectedTextRange(field()).value == desktop::AXTextRange{24, 0};
  }));
  log.clear();
  EXPECT_EQ(target->insert(context, "again"), InsertionResult::notDelivered);
  EXPECT_EQ(log.back(), "validation: selection changed");
  pump(100ms);
  EXPECT_EQ(accessibility.text(field()), "Start: there hello world.");

  // With the caret before the field's text the dictation does not run into
  // it either.
  tap(display, XK_Home);
  ASSERT_TRUE(waitUntil([&] {
    return accessibility.selectedTextRange(field()).value == desktop::AXTextRange{0, 0};
  }));
  ASSERT_TRUE(target = InsertionTarget::capture(context));
  EXPECT_EQ(target->insert(context, "Hello"), InsertionResult::pasteRequested) << testing::PrintToString(log);
  EXPECT_TRUE(waitUntil([&] { return accessibility.text(field()) == "Hello Start: there hello world."; }))
      << accessibility.text(field()).value_or("(no text)");

  // The password field is never captured.
  tap(display, XK_Tab);
  ASSERT_TRUE(waitUntil([&] {
    const auto application = accessibility.applicationElement(window.pid());
    const auto focused = accessibility.focusedElement(application);
    return focused.value && accessibility.subrole(*focused.value).value == "AXSecureTextField";
  }));
  log.clear();
  EXPECT_FALSE(InsertionTarget::capture(context));
  EXPECT_NE(std::find(log.begin(), log.end(), "capture: secure field rejected"), log.end())
      << testing::PrintToString(log);

  XCloseDisplay(display);
  window.stop();
}

}  // namespace
}  // namespace talvex
