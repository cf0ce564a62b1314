#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

TEST(DictationAppSmoke, StartsShowsItsWindowAndEndsCleanlyOnSigterm) {
  test_support::desktop::Xvfb xvfb;
  test_support::desktop::AccessibilityBus bus(xvfb.displayName());
  test_support::desktop::PrivatePulseAudio pulse;
  test_support::TemporaryDirectory home;

  // This process's environment, with a home of its own and nothing of the
  // user's folders.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable(*entry);
    if (variable.starts_with("HOME=") || variable.starts_with("XDG_DATA_HOME=") ||
        variable.starts_with("XDG_CONFIG_HOME=") || variable.starts_with("XDG_CACHE_HOME=") ||
        variable.starts_with("XDG_STATE_HOME=") || variable.starts_with("QT_QPA_PLATFORM=")) {
      continue;
    }
    environment.push_back(variable);
  }
  environment.push_back("HOME=" + home.path().string());
  environment.push_back("QT_QPA_PLATFORM=xcb");

  const fs::path log = home.path() / "app.log";
  test_support::desktop::ChildProcess app({TALVEX_DICTATION}, log, log, environment);

  Display* display = XOpenDisplay(xvfb.displayName().c_str());
  ASSERT_NE(display, nullptr);
  const fs::path library = home.path() / ".local" / "share" / "TalvexDictation" / "Recordings";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool shown = false;
  while (std::chrono::steady_clock::now() < deadline && app.running()) {
    shown = hasWindowTitled(display, "Talvex Dictation");
    if (shown && fs::is_directory(library)) break;
    std::this_thread::sleep_for(50ms);
  }
  XCloseDisplay(display);
  ASSERT_TRUE(shown) << contents(log);
  EXPECT_TRUE(fs::is_directory(library)) << contents(log);

  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(app.stop(SIGTERM, 5s), 0) << contents(log);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}

}  // namespace
}  // namespace talvex::dictation_smoke_test
