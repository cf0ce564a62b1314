#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "talvex/core/library.h"
#include "talvex/core/recording.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/desktop/accessibility_bus.h"
#include "test_support/desktop/child_process.h"
#include "test_support/desktop/private_pulse_audio.h"
#include "test_support/desktop/xvfb.h"
// Xlib's macros after everything else.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace talvex::dictation_smoke_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether a top-level window of `display` is titled `title`.
bool hasWindowTitled(Display* display, const std::string& title) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XTextProperty name{};
    if (XGetWMName(display, children[i], &name) && name.value) {
      found = std::string(reinterpret_cast<const char*>(name.value), name.nitems) == title;
      XFree(name.value);
    }
  }
  if (children) XFree(children);
  return found;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A desktop for the application: a private X server, accessibility bus and
// sound server, and a home of its own with nothing of the user's folders.
struct Desktop {
  test_support::desktop::Xvfb xvfb;
  test_support::desktop::AccessibilityBus bus{xvfb.displayName()};
  test_support::desktop::PrivatePulseAudio pulse;
  test_support::TemporaryDirectory home;
  std::vector<std::string> environment;

  Desktop() {
    for (char** entry = environ; *entry; ++entry) {
      const std::string variable(*entry);
      if (variable.starts_with("HOME=") || variable.starts_with("XDG_DATA_HOME=") ||
          variable.starts_with("XDG_CONFIG_HOME=") || variable.starts_with("XDG_CACHE_HOME=") ||
          variable.starts_with("XDG_STATE_HOME=") || variable.starts_with("XDG_RUNTIME_DIR=") ||
          variable.starts_with("QT_QPA_PLATFORM=")) {
        continue;
      }
      environment.push_back(variable);
    }
    environment.push_back("HOME=" + home.path().string());
    const fs::path runtime = home.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    environment.push_back("QT_QPA_PLATFORM=xcb");
  }

  fs::path library() const { return home.path() / ".local" / "share" / "TalvexDictation" / "Recordings"; }

  // Waits until the window is shown and the library made; false when the
  // application ended or 20 s went by first.
  bool waitUntilShown(test_support::desktop::ChildProcess& app) const {
    Display* display = XOpenDisplay(xvfb.displayName().c_str());
    if (!display) return false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool shown = false;
    while (std::chrono::steady_clock::now() < deadline && app.running()) {
      shown = hasWindowTitled(display, "Talvex Dictation") && fs::is_directory(library());
      if (shown) break;
      std::this_thread::sleep_for(50ms);
    }
    XCloseDisplay(display);
    return shown;
  }
};

TEST(DictationAppSmoke, StartsShowsItsWindowAndEndsCleanlyOnSigterm) {
  Desktop desktop;
  const fs::path log = desktop.home.path() / "app.log";
  test_support::desktop::ChildProcess app({TALVEX_DICTATION}, log, log, desktop.environment);
  ASSERT_TRUE(desktop.waitUntilShown(app)) << contents(log);

  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(app.stop(SIGTERM, 5s), 0) << contents(log);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}

TEST(DictationAppSmoke, ASecondStartShowsTheRunningCopyAndLeavesItsRecordingAlone) {
  Desktop desktop;
  const fs::path firstLog = desktop.home.path() / "first.log";
  test_support::desktop::ChildProcess first({TALVEX_DICTATION}, firstLog, firstLog, desktop.environment);
  ASSERT_TRUE(desktop.waitUntilShown(first)) << contents(firstLog);
  // The first copy's dictation in progress, as its library holds it.
  Recording recording{.title = "In progress"};
  recording.state = "recording";
  Library(desktop.library()).save(recording);

  const fs::path secondLog = desktop.home.path() / "second.log";
  test_support::desktop::ChildProcess second({TALVEX_DICTATION}, secondLog, secondLog, desktop.environment);
  EXPECT_EQ(second.wait(15s), 0) << contents(secondLog);
  EXPECT_NE(contents(secondLog).find("already running; its window is shown"), std::string::npos) << contents(secondLog);
  EXPECT_TRUE(first.running());
  const std::vector<Recording> stored = Library(desktop.library()).load(false);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.front().state, "recording") << "not recovered by the second start";

  EXPECT_EQ(first.stop(SIGTERM, 5s), 0) << contents(firstLog);
}

// A toggle command sent to the running copy prints what it did, and ends
// with status 1 when it started or stopped nothing.
TEST(DictationAppSmoke, AToggleCommandSaysWhatItDid) {
  Desktop desktop;
  const fs::path firstLog = desktop.home.path() / "first.log";
  test_support::desktop::ChildProcess first({TALVEX_DICTATION}, firstLog, firstLog, desktop.environment);
  ASSERT_TRUE(desktop.waitUntilShown(first)) << contents(firstLog);

  struct Said {
    std::optional<int> status;
    std::string output, errors;
  };
  int runs = 0;
  const auto command = [&](const char* toggle) {
    const fs::path output = desktop.home.path() / ("command" + std::to_string(++runs) + ".out");
    const fs::path errors = desktop.home.path() / ("command" + std::to_string(runs) + ".err");
    test_support::desktop::ChildProcess run({TALVEX_DICTATION, toggle}, output, errors, desktop.environment);
    const std::optional<int> status = run.wait(30s);
    return Said{status, contents(output), contents(errors)};
  };

  const Said refused = command("--toggle-translation");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.errors.find("Choose a target language in Translate before using the translation shortcut.\n"),
            std::string::npos)
      << refused.errors;

  const Said started = command("--toggle-dictation");
  EXPECT_EQ(started.status, 0) << started.errors;
  EXPECT_EQ(started.output, "Dictation started.\n") << started.errors;
  const auto recording = [&] {
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(desktop.library(), error)) {
      if (entry.path().filename() == "microphone.caf") return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!recording() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(recording()) << contents(firstLog);

  const Said stopped = command("--toggle-dictation");
  EXPECT_EQ(stopped.status, 0) << stopped.errors;
  EXPECT_EQ(stopped.output, "Dictation stopped; transcribing.\n") << stopped.errors;

  EXPECT_EQ(first.stop(SIGTERM, 5s), 0) << contents(firstLog);
}

}  // namespace
}  // namespace talvex::dictation_smoke_test
