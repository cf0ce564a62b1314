#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QWindow>
#include <chrono>

#include "talvex/dictation/app/dictation_view.h"
#include "talvex/dictation/dictation_model.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/base/wait_until.h"
#include "test_support/desktop/child_process.h"
#include "test_support/desktop/headless_sway.h"
#include "test_support/dictation/dictation_model_fixture.h"
#include "test_support/process/process_helpers.h"
#include "test_support/ui/scrolled_into_view.h"

// The main window's content on a tiling compositor, which gives a window the
// size of its tile whatever size the window asks for.
namespace talvex::dictation_view_wayland_testing {
namespace {

using namespace std::chrono_literals;
using namespace talvex::dictation_testing;

class DictationViewOnWayland : public DictationModelFixture {
 protected:
  test_support::desktop::HeadlessSway sway_;
  test_support::process::ScopedEnvironmentVariable platform_{"QT_QPA_PLATFORM", "wayland"};
};

// Beside another window the view gets half of the 1024-pixel screen: it is
// laid out at that width, not at a larger minimum that the compositor cuts
// off, and the settings' Copy buttons scroll into view.
TEST_F(DictationViewOnWayland, InAHalfScreenTileTheViewTakesTheTilesWidthAndItsPagesScroll) {
  int argc = 1;
  char name[] = "dictation_view_wayland_test";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  const test_support::TemporaryDirectory logs;
  test_support::desktop::ChildProcess neighbour({TEXT_FIELDS_WINDOW}, logs.path() / "neighbour.log",
                                                logs.path() / "neighbour.log");
  ASSERT_TRUE(test_support::waitUntil([&] { return sway_.windowTitles().size() == 1; }, 30s))
      << test_support::readTextFileOrEmpty(logs.path() / "neighbour.log") << sway_.log();

  // The settings then show the commands to bind, each with a Copy button.
  hotKeys->unavailable = true;
  defaults.setBool(DictationView::kOnboardingCompleteKey, true);
  makeModel();
  model->setSection("Settings");
  DictationViewServices services(executor);
  services.defaults = &defaults;
  services.accessibilityTrusted = [] { return false; };
  DictationView view(*model, std::move(services));
  view.setWindowTitle("Talvex Dictation");
  view.resize(980, 690);
  view.show();
  ASSERT_TRUE(test_support::waitUntil([&] {
    QApplication::processEvents();
    return view.windowHandle() && view.windowHandle()->isExposed() && sway_.windowTitles().size() == 2;
  }, 30s)) << sway_.log();
  constexpr int kTileWidth = 1024 / 2;
  EXPECT_TRUE(test_support::waitUntil([&] {
    QApplication::processEvents();
    return view.width() <= kTileWidth;
  }, 10s)) << "laid out " << view.width() << " wide\n" << sway_.message({"-t", "get_tree"}).output;

  int copies = 0;
  for (QPushButton* button : view.findChildren<QPushButton*>()) {
    if (!button->accessibleName().startsWith("Copy the ")) continue;
    ++copies;
    EXPECT_TRUE(ui_testing::scrollsIntoView(button, &view)) << button->accessibleName().toStdString();
  }
  EXPECT_EQ(copies, 2);
}

}  // namespace
}  // namespace talvex::dictation_view_wayland_testing
