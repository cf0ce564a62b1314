#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/atspi_accessibility.h"
#include "platform/desktop/virtual_keyboard_key_poster.h"
#include "platform/desktop/wayland_pasteboard.h"
#include "talvex/core/manual_main_executor.h"
#include "talvex/dictation/text_insertion.h"
#include "test_support/base/wait_until.h"
#include "test_support/desktop/accessibility_bus.h"
#include "test_support/desktop/child_process.h"
#include "test_support/desktop/headless_sway.h"
#include "test_support/process/process_helpers.h"

// Inserting into a real Qt text field in a Wayland session: a headless
// compositor, a private D-Bus session with the accessibility bus, and Qt
// windows on the compositor, started by the test.
namespace talvex {
namespace {

using namespace std::chrono_literals;
namespace desktop = platform::desktop;

// A clipboard for when wl-copy is missing: none, so a missing wl-copy fails
// the test instead of passing through another clipboard.
class NoPasteboard final : public desktop::Pasteboard {
 public:
  void clearContents() override {}
  bool setString(const std::string&) override { return false; }
};

class TextInsertionOnWayland : public testing::Test {
 protected:
  test_support::desktop::HeadlessSway sway_;
  test_support::desktop::AccessibilityBus bus_{std::nullopt};
  test_support::process::ScopedEnvironmentVariable platform_{"QT_QPA_PLATFORM", "wayland"};
  test_support::process::ScopedEnvironmentVariable accessible_{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"};
};

TEST_F(TextInsertionOnWayland, TheFocusComesFromTheAccessibilityBusAndTheTextGoesInWithoutAKeystroke) {
  // This process's own windows, on the compositor and the accessibility bus
  // like another application's.
  int argc = 1;
  char name[] = "text_insertion_wayland_test";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);

  desktop::AtspiAccessibility accessibility;
  DictationPermissions::requestAccessibility(accessibility);
  // The switch reaches the accessibility bus's launcher asynchronously.
  ASSERT_TRUE(test_support::waitUntil([&] { return accessibility.trusted(); }, 30s))
      << "no X server and no XTest is needed\n" << bus_.log();
  // Listening for focus events before the window exists, as the application
  // does long before a dictation: a window that is focused while a listener
  // is still registering sends no event of it.
  EXPECT_EQ(accessibility.frontmostProcess(), std::nullopt);

  test_support::desktop::ChildProcess window({TEXT_FIELDS_WINDOW});
  NoPasteboard fallback;
  desktop::WaylandPasteboard pasteboard(fallback);
  desktop::VirtualKeyboardKeyPoster keys;
  ManualMainExecutor executor;
  std::vector<std::string> log;
  InsertionContext context{accessibility, pasteboard, keys, executor,
                           [&](std::string_view line) { log.emplace_back(line); }};
  context.keystrokes = desktop::KeystrokeWay::virtualKeyboard;

  // The compositor gives the new window the focus; the window tells the
  // accessibility bus.
  std::optional<InsertionTarget> target;
  ASSERT_TRUE(test_support::waitUntil([&] { return (target = InsertionTarget::capture(context)).has_value(); }, 30s))
      << testing::PrintToString(log) << sway_.log();
  EXPECT_EQ(target->pid, window.pid());
  EXPECT_EQ(target->appName, "Text Fields");
  EXPECT_EQ(accessibility.role(target->field).value, "AXTextField");
  EXPECT_EQ(target->selection, (desktop::AXTextRange{0, 0}));

  // The field takes text through the accessibility interface: no keystroke,
  // no clipboard.
  EXPECT_EQ(target->insert(context, "hello"), InsertionResult::inserted) << testing::PrintToString(log);
  EXPECT_TRUE(test_support::waitUntil([&] { return accessibility.text(target->field) == "hello"; }))
      << accessibility.text(target->field).value_or("(no text)");
  EXPECT_TRUE(test_support::waitUntil([&] {
    return accessibility.selectedTextRange(target->field).value == desktop::AXTextRange{5, 0};
  })) << "the caret after the text, where typing would leave it";

  // The paste a field that takes no such insertion gets: the text on the
  // Wayland clipboard while another application has the focus, and Control+V
  // from the compositor's virtual keyboard.
  ASSERT_TRUE(target = InsertionTarget::capture(context));
  EXPECT_EQ(target->paste(context, " world"), InsertionResult::pasteRequested) << testing::PrintToString(log);
  EXPECT_TRUE(test_support::waitUntil([&] { return accessibility.text(target->field) == "hello world"; }))
      << accessibility.text(target->field).value_or("(no text)");
  EXPECT_EQ(test_support::desktop::runProgram({"wl-paste", "--no-newline"}).output, " world");

  // A window of this process takes the focus, as a compositor may give it to
  // the dictation's panel: the field's own state no longer says focused, but
  // it stays the target, named by the focus events, and takes the text.
  QWidget own;
  own.setWindowTitle("Panel");
  own.resize(200, 100);
  own.show();
  const auto fieldLostFocus = [&] {
    QCoreApplication::processEvents();
    const auto focused = accessibility.focusedElement(accessibility.applicationElement(window.pid()));
    return focused.status != desktop::AXError::success;
  };
  ASSERT_TRUE(test_support::waitUntil(fieldLostFocus, 30s));
  ASSERT_TRUE(test_support::waitUntil([&] {
    QCoreApplication::processEvents();
    return own.isActiveWindow();
  }, 30s));
  // The field's window going inactive and this process's window becoming
  // active reach the bus from two processes in either order; in between the
  // answer may be none for a moment, so the capture is retried until both
  // have arrived. It never settles on this process.
  log.clear();
  const bool insertedAfterOwnWindow = test_support::waitUntil([&] {
    QCoreApplication::processEvents();
    target = InsertionTarget::capture(context);
    return target && target->insert(context, "!") == InsertionResult::inserted;
  }, 30s);
  ASSERT_TRUE(insertedAfterOwnWindow) << "this process is never the answer: " << testing::PrintToString(log);
  EXPECT_EQ(target->pid, window.pid());
  EXPECT_TRUE(test_support::waitUntil([&] { return accessibility.text(target->field) == "hello world!"; }))
      << accessibility.text(target->field).value_or("(no text)");
  own.hide();

  // Another window takes the focus: the first one's field is no longer the
  // target, and nothing goes in.
  ASSERT_TRUE(test_support::waitUntil([&] {
    QCoreApplication::processEvents();
    return (target = InsertionTarget::capture(context)).has_value();
  }, 30s)) << testing::PrintToString(log);
  test_support::desktop::ChildProcess second({TEXT_FIELDS_WINDOW});
  ASSERT_TRUE(test_support::waitUntil([&] { return accessibility.frontmostProcess() == second.pid(); }))
      << accessibility.frontmostProcess().value_or(0);
  log.clear();
  EXPECT_EQ(target->insert(context, "again"), InsertionResult::notDelivered);
  EXPECT_NE(std::find(log.begin(), log.end(), "validation: target unavailable or process changed"), log.end())
      << testing::PrintToString(log);
  EXPECT_EQ(accessibility.text(target->field), "hello world!");
}

}  // namespace
}  // namespace talvex
