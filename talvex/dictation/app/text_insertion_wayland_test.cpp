#include <glib.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/atspi_accessibility.h"
#include "platform/desktop/virtual_keyboard_key_poster.h"
#include "platform/desktop/wayland_pasteboard.h"
#include "talvex/core/manual_main_executor.h"
#include "talvex/dictation/dictation_collaborators.h"
#include "talvex/dictation/text_insertion.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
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

// One compositor and one set of buses for the suite: the accessibility
// library keeps one connection per process, to the bus it met first.
class TextInsertionOnWayland : public testing::Test {
 protected:
  struct Desktop {
    test_support::desktop::HeadlessSway sway;
    test_support::desktop::AccessibilityBus bus{std::nullopt};
    test_support::process::ScopedEnvironmentVariable qtPlatform{"QT_QPA_PLATFORM", "wayland"};
    test_support::process::ScopedEnvironmentVariable qtAccessible{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"};
    test_support::process::ScopedEnvironmentVariable gtkBackend{"GDK_BACKEND", "wayland"};
  };

  static void SetUpTestSuite() { desktop_ = std::make_unique<Desktop>(); }
  static void TearDownTestSuite() { desktop_.reset(); }

  static test_support::desktop::HeadlessSway& sway() { return desktop_->sway; }
  static test_support::desktop::AccessibilityBus& bus() { return desktop_->bus; }

 private:
  static inline std::unique_ptr<Desktop> desktop_;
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
      << "no X server and no XTest is needed\n" << bus().log();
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
  // The captured field's element, found by its identity.
  const auto field = [&] { return accessibility.element(target->pid, target->field); };
  ASSERT_TRUE(test_support::waitUntil([&] { return (target = InsertionTarget::capture(context)).has_value(); }, 30s))
      << testing::PrintToString(log) << sway().log();
  EXPECT_EQ(target->pid, window.pid());
  EXPECT_EQ(target->appName, "Text Fields");
  EXPECT_EQ(accessibility.role(field()).value, "AXTextField");
  EXPECT_EQ(target->selection, (desktop::AXTextRange{0, 0}));

  // The field takes text through the accessibility interface: no keystroke,
  // no clipboard.
  EXPECT_EQ(target->insert(context, "hello"), InsertionResult::inserted) << testing::PrintToString(log);
  EXPECT_TRUE(test_support::waitUntil([&] { return accessibility.text(field()) == "hello"; }))
      << accessibility.text(field()).value_or("(no text)");
  EXPECT_TRUE(test_support::waitUntil([&] {
    return accessibility.selectedTextRange(field()).value == desktop::AXTextRange{5, 0};
  })) << "the caret after the text, where typing would leave it";

  // The paste a field that takes no such insertion gets: the text on the
  // Wayland clipboard while another application has the focus, and Control+V
  // from the compositor's virtual keyboard.
  ASSERT_TRUE(target = InsertionTarget::capture(context));
  EXPECT_EQ(target->paste(context, " world"), InsertionResult::pasteRequested) << testing::PrintToString(log);
  EXPECT_TRUE(test_support::waitUntil([&] { return accessibility.text(field()) == "hello world"; }))
      << accessibility.text(field()).value_or("(no text)");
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
  EXPECT_TRUE(test_support::waitUntil([&] { return accessibility.text(field()) == "hello world!"; }))
      << accessibility.text(field()).value_or("(no text)");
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
  EXPECT_EQ(accessibility.text(field()), "hello world!");
}

// The main thread's event loop, as Qt's runs it: the default GLib context,
// iterated on a thread of its own here (the test's thread runs the main
// executor). Counts what it handled.
class DefaultContextLoop {
 public:
  DefaultContextLoop()
      : thread_([this] {
          while (!stop_) {
            if (g_main_context_iteration(g_main_context_default(), TRUE) && !stop_) ++handled_;
          }
        }) {}
  ~DefaultContextLoop() {
    stop_ = true;
    g_main_context_wakeup(g_main_context_default());
    thread_.join();
  }
  DefaultContextLoop(const DefaultContextLoop&) = delete;
  DefaultContextLoop& operator=(const DefaultContextLoop&) = delete;

  int handled() const { return handled_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> handled_{0};
  std::thread thread_;
};

// The application's insertion service makes every call into the
// accessibility library, and drops every element it got from it, on a
// thread of its own: the main thread, which starts each dictation's
// capture, keeps its target and takes the result, makes none, nor does the
// window's own check of the permission through a backend of its own, and its
// event loop handles none of the library's traffic, also that of a GTK
// application's own connection. The library is not thread-safe: an element
// dropped on the main thread while the service's thread read a tree
// corrupted the library's tables, and the main loop took the replies to the
// service's calls to a GTK field, which then failed. A Qt field and a GTK
// field, three dictations each, every one spaced from the one before.
TEST_F(TextInsertionOnWayland, TheInsertionServiceKeepsTheAccessibilityCallsOnItsThread) {
  {
    desktop::AtspiAccessibility setUp;
    DictationPermissions::requestAccessibility(setUp);
    ASSERT_TRUE(test_support::waitUntil([&] { return setUp.trusted(); }, 30s)) << bus().log();
  }
  const int strayCallsBefore = desktop::AtspiAccessibility::callsOnOtherThreads();
  desktop::AtspiAccessibility accessibility;
  // Asked first once the service's thread makes the calls, as the window
  // asks whenever it shows.
  desktop::AtspiAccessibility windowsOwn;
  NoPasteboard fallback;
  desktop::WaylandPasteboard pasteboard(fallback);
  desktop::VirtualKeyboardKeyPoster keys;
  ManualMainExecutor executor;
  // From the first dictation's capture on, when the service's thread has
  // taken the library over (its first task): before, the library may still
  // be where an earlier test in this process left it.
  std::optional<DefaultContextLoop> mainLoop;
  auto insertion =
      DictationInsertion::over(executor, accessibility, pasteboard, keys, desktop::KeystrokeWay::virtualKeyboard);
  const auto runMainUntil = [&](const std::function<bool()>& done) {
    return test_support::waitUntil([&] {
      executor.runUntilIdle();
      return done();
    }, 30s);
  };

  const std::vector<std::pair<const char*, std::vector<std::string>>> fields{
      {"Qt", {TEXT_FIELDS_WINDOW, "--echo"}},
      {"GTK", {"/usr/bin/python3", GTK_TEXT_FIELDS_WINDOW, "--echo"}},
  };
  for (const auto& [toolkit, arguments] : fields) {
    SCOPED_TRACE(toolkit);
    test_support::TemporaryDirectory folder;
    const auto fieldLog = folder.path() / "field.log";
    test_support::desktop::ChildProcess window(arguments, fieldLog, folder.path() / "field.errors");
    const auto fieldShows = [&](const std::string& text) {
      return test_support::waitUntil([&] {
        return ("\n" + test_support::readTextFileOrEmpty(fieldLog)).find("\nplain: " + text + "\n") !=
               std::string::npos;
      }, 30s);
    };
    ASSERT_TRUE(runMainUntil([&] { return insertion->frontmostApplication() == window.pid(); }))
        << test_support::readTextFileOrEmpty(folder.path() / "field.errors") << sway().log();

    std::string shown;
    for (int dictation = 1; dictation <= 3; ++dictation) {
      SCOPED_TRACE(dictation);
      std::optional<std::optional<InsertionTarget>> captured;
      insertion->captureInitially(window.pid(), {}, [&](std::optional<InsertionTarget> target) {
        captured = std::move(target);
      });
      ASSERT_TRUE(runMainUntil([&] { return captured.has_value(); }));
      ASSERT_TRUE(*captured);
      if (!mainLoop) mainLoop.emplace();
      EXPECT_TRUE(windowsOwn.trusted());
      EXPECT_TRUE(insertion->trusted());
      std::optional<InsertionResult> result;
      insertion->insert(**captured, "hello", [&](InsertionResult got) { result = got; });
      ASSERT_TRUE(runMainUntil([&] { return result.has_value(); }));
      EXPECT_EQ(result, InsertionResult::inserted);
      captured.reset();
      shown += shown.empty() ? "hello" : " hello";
      EXPECT_TRUE(fieldShows(shown)) << test_support::readTextFileOrEmpty(fieldLog);
    }
    window.stop();
  }
  insertion.reset();
  EXPECT_EQ(desktop::AtspiAccessibility::callsOnOtherThreads(), strayCallsBefore);
  ASSERT_TRUE(mainLoop);
  EXPECT_EQ(mainLoop->handled(), 0) << "the main loop handled the accessibility library's traffic";
}

}  // namespace
}  // namespace talvex
