// How responsive the dictation window stays. Not a Google Benchmark: both
// parts drive the Qt event loop of one application on a private X server.
//   dictation_app_bench [recordings] [labels]
// 1. A history of `recordings` (10,000 by default): the time from a change
//    of the history (a recording transcribed again) to the history page
//    updated, laid out and painted, beside the time the page takes to be
//    built whole, which is what every change cost when each one rebuilt
//    every row.
// 2. The focused-field search of a dictation's start against a window of
//    `labels` labels and a text field (1,980 by default: a tree of about
//    2,000 nodes, the search's limit), over a private accessibility bus: how
//    long the search takes and the GUI thread's longest stall meanwhile,
//    with the application's insertion service (the search on a thread of
//    its own) and, as the peer, with the search on the GUI thread.
// Goals: under 50 ms from a change to the page shown; under 16 ms of stall.

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/atspi_accessibility.h"
#include "platform/desktop/x11_key_poster.h"
#include "talvex/core/library.h"
#include "talvex/dictation/app/history_page.h"
#include "talvex/dictation/app/qt_pasteboard.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/dictation/text_insertion.h"
#include "talvex/ui/qt_main_executor.h"
#include "test_support/desktop/accessibility_bus.h"
#include "test_support/desktop/child_process.h"
#include "test_support/desktop/xvfb.h"
#include "test_support/dictation/dictation_model_fixture.h"
// Xlib's macros after everything else.
#include <X11/Xlib.h>
#include "test_support/desktop/x11_windows.h"

namespace {

using namespace std::chrono_literals;
using namespace talvex;
using namespace talvex::dictation_testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

int argument(int argc, char** argv, int index, int fallback) {
  if (argc <= index) return fallback;
  int value = fallback;
  std::from_chars(argv[index], argv[index] + std::strlen(argv[index]), value);
  return value;
}

// ---- 1. The history page ----

// The model over scripted collaborators with `count` saved dictations.
class HistoryBench : public DictationModelFixture {
 public:
  void TestBody() override {}

  void run(int count) {
    std::printf("History of %d recordings\n", count);
    const auto savingAt = Clock::now();
    const Date now = recordDateNow();
    const Library library(libraryRoot());
    for (int i = 0; i < count; ++i) {
      Recording recording{.title = "Dictation " + std::to_string(i), .createdAt = now - std::chrono::seconds(i)};
      recording.state = i % 7 == 0 ? "interrupted" : "done";
      if (i % 7 != 0) recording.segments.push_back(TranscriptSegment{.text = "Words of dictation " + std::to_string(i)});
      library.save(recording);
    }
    fakeTranscriber().onTranscribe = [](const fs::path&, std::stop_token) {
      return std::vector<TranscriptSegment>{TranscriptSegment{.text = "found again"}};
    };
    std::printf("  saved in %.1f ms\n", milliseconds(Clock::now() - savingAt));
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto loadingAt = Clock::now();
    makeModel();
    std::printf("  the model read the history in %.1f ms\n", milliseconds(Clock::now() - loadingAt));

    // Each change of the history: from the change to the page updated, laid
    // out and painted. The first observer runs before the page's, the last
    // one after it.
    std::vector<double> changes;
    Clock::time_point changedAt;
    const Subscription first = model->history().observe([&](const auto&) { changedAt = Clock::now(); });

    Published<std::string> search{std::string()};
    const auto builtAt = Clock::now();
    HistoryPage page(*model, HistoryPageEnvironment{search, {}, {}});
    page.resize(900, 620);
    page.show();
    QApplication::processEvents();
    (void)page.grab();
    std::printf("  the page built whole (every change, when each rebuilt every row): %8.1f ms\n",
                milliseconds(Clock::now() - builtAt));

    std::vector<double> taken;
    const Subscription last = model->history().observe([&](const auto&) {
      taken.push_back(milliseconds(Clock::now() - changedAt));
      QApplication::processEvents();
      (void)page.grab();
      changes.push_back(milliseconds(Clock::now() - changedAt));
    });
    for (int round = 0; round < 5; ++round) {
      const Recording target = model->history().get()[static_cast<std::size_t>(round * 997 % count)];
      model->retry(target, false);
      runUntil([&] { return model->idle(); });
    }
    const std::vector<double> arrival = changes;
    std::sort(changes.begin(), changes.end());
    std::sort(taken.begin(), taken.end());
    if (!taken.empty()) {
      std::printf("  of which the page taking the change (before layout and paint): median %6.1f ms\n",
                  taken[taken.size() / 2]);
    }
    if (!changes.empty()) {
      std::printf("  a change to the page shown: median %6.1f ms, worst %6.1f ms over %zu changes (goal < 50 ms):",
                  changes[changes.size() / 2], changes.back(), changes.size());
      for (const double change : arrival) std::printf(" %.1f", change);
      std::printf("\n");
    }
  }
};

// ---- 2. The focused-field search ----

struct Stalls {
  double longest = 0;
  double total = 0;
};

// Runs `start` from the GUI thread's loop, then the loop until `done`,
// ticking every millisecond; the longest gap between two ticks is the
// longest stall.
Stalls runMeasuringStalls(const std::function<void()>& start, const std::function<bool()>& done) {
  Stalls stalls;
  QElapsedTimer clock;
  clock.start();
  qint64 previous = clock.nsecsElapsed();
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    stalls.longest = std::max(stalls.longest, static_cast<double>(now - previous) / 1e6);
    previous = now;
  });
  ticker.start(1);
  QTimer::singleShot(20, start);
  const auto deadline = Clock::now() + 600s;
  while (!done() && Clock::now() < deadline) QApplication::processEvents(QEventLoop::AllEvents, 5);
  stalls.total = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  return stalls;
}

void focusSearch(int labels, const test_support::desktop::Xvfb& xvfb, const char* textFieldsWindow) {
  std::printf("Focused-field search in a window of %d labels\n", labels);
  test_support::desktop::AccessibilityBus bus(xvfb.displayName());
  platform::desktop::AtspiAccessibility accessibility(xvfb.displayName());
  accessibility.requestTrust();
  if (!accessibility.trusted()) {
    std::printf("  the accessibility bus is not usable here: %s\n", bus.log().c_str());
    return;
  }
  setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  test_support::desktop::ChildProcess window({textFieldsWindow, "--labels", std::to_string(labels)});
  unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
  Display* display = XOpenDisplay(xvfb.displayName().c_str());
  Window fieldsWindow = 0;
  for (int i = 0; i < 400 && (fieldsWindow = test_support::desktop::topLevelWindowOf(display, window.pid())) == 0;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  test_support::desktop::makeActiveWindow(display, fieldsWindow);

  platform::desktop::X11KeyPoster keys(xvfb.displayName());
  QtPasteboard pasteboard;
  QtMainExecutor executor;
  // The window registers with the accessibility bus shortly after it starts.
  for (int i = 0; i < 400; ++i) {
    const auto application = accessibility.applicationElement(window.pid());
    if (accessibility.role(application).value) break;
    std::this_thread::sleep_for(50ms);
  }

  {
    bool done = false;
    const Stalls idle = runMeasuringStalls([&] { QTimer::singleShot(500, [&] { done = true; }); }, [&] { return done; });
    std::printf("  %-28s longest gap between ticks %7.1f ms (the machine's own noise)\n", "an idle loop:",
                idle.longest);
  }
  // The peer first: the search on the GUI thread, as it ran before. Then the
  // application's own insertion service, which searches on a thread of its
  // own and handles the accessibility bus's traffic there.
  for (const bool ownThread : {false, true}) {
    InsertionContext context{accessibility, pasteboard, keys, executor, [](std::string_view) {}};
    const std::shared_ptr<DictationInsertion> service =
        ownThread ? DictationInsertion::over(executor, accessibility, pasteboard, keys) : nullptr;
    bool finished = false;
    bool found = false;
    Clock::time_point started;
    Clock::duration took{};
    const auto completion = [&](std::optional<InsertionTarget> target) {
      found = target.has_value();
      took = Clock::now() - started;
      finished = true;
    };
    const Stalls stalls = runMeasuringStalls(
        [&] {
          started = Clock::now();
          if (service) {
            service->captureInitially(window.pid(), {}, completion);
          } else {
            InsertionTarget::captureInitially(context, window.pid(), {}, completion);
          }
        },
        [&] { return finished; });
    std::printf("  %-28s found %-3s in %7.1f ms; GUI thread's longest stall %7.1f ms (goal < 16 ms)\n",
                ownThread ? "search on its own thread:" : "search on the GUI thread:", found ? "yes" : "no",
                milliseconds(took), stalls.longest);
  }
  XCloseDisplay(display);
  window.stop();
}

}  // namespace

int main(int argc, char** argv) {
  const int recordings = argument(argc, argv, 1, 10000);
  const int labels = argument(argc, argv, 2, 1980);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  test_support::desktop::Xvfb xvfb;
  qputenv("QT_QPA_PLATFORM", "xcb");
  qputenv("DISPLAY", QByteArray::fromStdString(xvfb.displayName()));
  int count = 1;
  char name[] = "dictation_app_bench";
  char* arguments[] = {name, nullptr};
  QApplication application(count, arguments);
  {
    // The library on a memory file system where there is one: this measures
    // the window, not the disk's flushes.
    std::error_code error;
    if (fs::is_directory("/dev/shm", error)) setenv("TMPDIR", "/dev/shm", 1);
    HistoryBench bench;
    bench.run(recordings);
  }
  if (labels > 0) focusSearch(labels, xvfb, TEXT_FIELDS_WINDOW);
  return 0;
}
