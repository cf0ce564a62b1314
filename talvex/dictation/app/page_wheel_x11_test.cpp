#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "talvex/dictation/app/dictation_view.h"
#include "talvex/dictation/dictation_model.h"
#include "test_support/desktop/xvfb.h"
#include "test_support/dictation/dictation_model_fixture.h"
// Xlib's macros after everything else.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

// The wheel as X delivers it: only events that come from the window system
// travel from a control up to its scroll area, so these tests run the
// application's widgets on a private X server rather than offscreen.
namespace talvex::page_wheel_testing {
namespace {

using namespace talvex::dictation_testing;

// Runs Qt's event loop for a while, or until `done` holds.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done && done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class PageWheelTest : public DictationModelFixture {
 protected:
  PageWheelTest() : display_(XOpenDisplay(nullptr)) {}
  ~PageWheelTest() override {
    view_.reset();
    if (display_) XCloseDisplay(display_);
  }

  void showView() {
    defaults.setBool(DictationView::kOnboardingCompleteKey, true);
    makeModel();
    DictationViewServices made(executor);
    made.defaults = &defaults;
    made.accessibilityTrusted = [] { return false; };
    view_ = std::make_unique<DictationView>(*model, std::move(made));
    view_->move(0, 0);
    view_->resize(900, 620);
    view_->show();
    ASSERT_TRUE(pumpUntil([&] { return view_->windowHandle() && view_->windowHandle()->isExposed(); }));
  }

  // One notch of the wheel (down or up) with the pointer at `global`.
  void wheel(const QPoint& global, bool down) {
    XTestFakeMotionEvent(display_, -1, global.x(), global.y(), 0);
    XFlush(display_);
    pumpUntil(nullptr, std::chrono::milliseconds(50));
    const unsigned int button = down ? 5 : 4;
    XTestFakeButtonEvent(display_, button, True, 0);
    XTestFakeButtonEvent(display_, button, False, 0);
    XFlush(display_);
  }

  Display* display_;
  std::unique_ptr<DictationView> view_;
};

// A page scrolled by the wheel passes over its pickers: under the pointer,
// an unfocused picker neither takes the wheel (changing a setting unseen)
// nor stops the page; the page moves and its scroll bar with it.
TEST_F(PageWheelTest, TheWheelOverAPickerScrollsThePageAndChangesNothing) {
  ASSERT_NE(display_, nullptr);
  showView();
  model->setError("The microphone could not start.");
  int pickers = 0;
  for (const char* section : {"Settings", "Translate"}) {
    SCOPED_TRACE(section);
    model->setSection(section);
    executor.runUntilIdle();
    pumpUntil(nullptr, std::chrono::milliseconds(100));
    auto* scroll = dynamic_cast<QScrollArea*>(view_->page());
    ASSERT_NE(scroll, nullptr);
    QScrollBar* bar = scroll->verticalScrollBar();
    QWidget* page = scroll->widget();
    ASSERT_GT(bar->maximum(), 0);
    for (QComboBox* picker : page->findChildren<QComboBox*>()) {
      if (!picker->isVisibleTo(page) || !picker->isEnabled()) continue;
      ++pickers;
      SCOPED_TRACE(picker->accessibleName().toStdString());
      scroll->ensureWidgetVisible(picker);
      pumpUntil(nullptr, std::chrono::milliseconds(30));
      const int before = bar->value();
      const int index = picker->currentIndex();
      const bool down = before < bar->maximum();
      wheel(picker->mapToGlobal(picker->rect().center()), down);
      EXPECT_TRUE(pumpUntil([&] { return bar->value() != before; })) << "the page did not scroll";
      EXPECT_EQ(down, bar->value() > before);
      EXPECT_EQ(picker->currentIndex(), index);
      EXPECT_EQ(bar->value(), -page->y()) << "the page and its scroll bar";
    }
  }
  EXPECT_GE(pickers, 5);
}

}  // namespace
}  // namespace talvex::page_wheel_testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no X server.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  const test_support::desktop::Xvfb xvfb("1280x1024x24");
  setenv("DISPLAY", xvfb.displayName().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
