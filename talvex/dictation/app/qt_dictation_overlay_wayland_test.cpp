#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "talvex/dictation/app/qt_dictation_overlay.h"
#include "talvex/dictation/dictation_model.h"
#include "test_support/base/wait_until.h"
#include "test_support/desktop/headless_sway.h"
#include "test_support/dictation/dictation_model_fixture.h"
#include "test_support/process/process_helpers.h"

namespace {

using namespace std::chrono_literals;

const std::thread::id kMainThread = std::this_thread::get_id();
std::atomic<bool> answersHeld{false};

struct HeldAnswers {
  HeldAnswers() { answersHeld = true; }
  ~HeldAnswers() { answersHeld = false; }
  HeldAnswers(const HeldAnswers&) = delete;
  HeldAnswers& operator=(const HeldAnswers&) = delete;
};

}  // namespace

struct wl_proxy;

// libwayland's own, found through the executable's dynamic symbols by Qt's
// Wayland plugin. While answers are held, the thread on which Qt takes the
// compositor's answer to a frame stays a while inside destroying it, before
// Qt forgets the callback: a hide on the main thread that destroys the
// callback Qt still awaits then meets that thread in most frames, rather
// than in one of many thousands.
extern "C" void wl_proxy_destroy(wl_proxy* proxy) {
  using Destroy = void (*)(wl_proxy*);
  using Class = const char* (*)(wl_proxy*);
  static void* const library = dlopen("libwayland-client.so.0", RTLD_NOLOAD | RTLD_LAZY);
  static const auto destroy = reinterpret_cast<Destroy>(dlsym(library, "wl_proxy_destroy"));
  static const auto proxyClass = reinterpret_cast<Class>(dlsym(library, "wl_proxy_get_class"));
  if (answersHeld && std::this_thread::get_id() != kMainThread && std::strcmp(proxyClass(proxy), "wl_callback") == 0) {
    std::this_thread::sleep_for(20ms);
  }
  destroy(proxy);
}

// The dictation panel on a Wayland compositor.
namespace talvex::dictation_testing {
namespace {

class DictationPanelOnWayland : public DictationModelFixture {
 protected:
  test_support::desktop::HeadlessSway sway_;
  test_support::process::ScopedEnvironmentVariable platform_{"QT_QPA_PLATFORM", "wayland"};
};

void runEventsFor(std::chrono::milliseconds span) {
  QEventLoop loop;
  QTimer::singleShot(span, &loop, &QEventLoop::quit);
  loop.exec();
}

// The panel's busy bar draws frame after frame; hidden at any moment of
// them, the panel goes, and the application with it does not abort.
TEST_F(DictationPanelOnWayland, HidesWhileItsBusyBarDrawsWithoutAbortingTheApplication) {
  int argc = 1;
  char name[] = "qt_dictation_overlay_wayland_test";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  makeModel();
  QtDictationOverlay overlay(*model);
  ASSERT_FALSE(overlay.statusView().showsRecordingRow());
  const HeldAnswers held;
  for (int hide = 0; hide < 12; ++hide) {
    SCOPED_TRACE(hide);
    overlay.show();
    ASSERT_TRUE(test_support::waitUntil([&] {
      QApplication::processEvents();
      const QWindow* window = overlay.panel().windowHandle();
      return window != nullptr && window->isExposed();
    }, 10s)) << sway_.log();
    runEventsFor(std::chrono::milliseconds(120 + 13 * hide));
    bool hidden = false;
    overlay.hide();
    overlay.whenHidden([&hidden] { hidden = true; });
    EXPECT_TRUE(test_support::waitUntil([&] {
      QApplication::processEvents();
      return hidden && !overlay.panel().isVisible();
    }, 5s));
  }
}

}  // namespace
}  // namespace talvex::dictation_testing
