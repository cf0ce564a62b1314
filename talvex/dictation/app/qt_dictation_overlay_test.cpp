#include "talvex/dictation/app/qt_dictation_overlay.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QToolButton>
#include <semaphore>

#include "talvex/dictation/dictation_model.h"
#include "test_support/dictation/dictation_model_fixture.h"

namespace talvex::dictation_testing {
namespace {

TEST(DictationOverlayLayout, ThePanelSitsSeventyPixelsAboveTheBottomCentred) {
  EXPECT_EQ(QtDictationOverlay::origin(QRect(0, 0, 1920, 1050)), QPoint(765, 870));
  EXPECT_EQ(QtDictationOverlay::origin(QRect(100, 24, 1280, 776)), QPoint(545, 620));
}

TEST(DictationOverlayLayout, TimeAndLevelAreShownAsTheyShouldBe) {
  struct TimeCase {
    double seconds;
    const char* text;
  } times[] = {{0, "00:00"}, {59.99, "00:59"}, {125.9, "02:05"}, {3600, "60:00"}, {-3, "00:00"}};
  for (const TimeCase& c : times) EXPECT_EQ(DictationStatusView::elapsedText(c.seconds), c.text) << c.seconds;

  struct LevelCase {
    double level;
    double fraction;
  } levels[] = {{0, 0}, {0.2, 0.6}, {1.0 / 3, 1}, {0.9, 1}, {1e-8, 3e-8}};
  for (const LevelCase& c : levels) EXPECT_NEAR(DictationStatusView::levelFraction(c.level), c.fraction, 1e-12);
}

class DictationOverlayWidgets : public DictationModelFixture {
 protected:
  void SetUp() override {
    makeModel();
    overlay_ = std::make_unique<QtDictationOverlay>(*model);
  }
  void TearDown() override { overlay_.reset(); }

  DictationStatusView& view() { return overlay_->statusView(); }
  // Whether the stop button would show with the panel.
  bool stopShown() { return !view().stopButton()->isHidden(); }

  std::unique_ptr<QtDictationOverlay> overlay_;
};

TEST_F(DictationOverlayWidgets, ThePanelIsAToolWindowThatTakesNoFocusAndReturnsToItsPlaceAtEveryShow) {
  QWidget& panel = overlay_->panel();
  const Qt::WindowFlags flags = panel.windowFlags();
  for (const Qt::WindowType flag : {Qt::Tool, Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint,
                                    Qt::WindowDoesNotAcceptFocus}) {
    EXPECT_TRUE(flags.testFlag(flag)) << flag;
  }
  EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(panel.size(), QSize(390, 110));

  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  overlay_->show();
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(panel.pos(), QtDictationOverlay::origin(available));
  panel.move(3, 4);  // dragged away
  overlay_->hide();
  EXPECT_FALSE(panel.isVisible());
  overlay_->show();
  EXPECT_EQ(panel.pos(), QtDictationOverlay::origin(available));

  EXPECT_EQ(view().stopButton()->toolTip(), "Stop and transcribe");
  EXPECT_EQ(view().cancelButton()->toolTip(), "Cancel and preserve audio");
  EXPECT_EQ(view().levelBar()->accessibleName(), "Microphone level");
}

TEST_F(DictationOverlayWidgets, TheRecordingRowAndStopButtonShowOnlyWhileRecording) {
  captureAccess->answer = std::nullopt;
  model->button(false);
  executor.runUntilIdle();
  ASSERT_EQ(model->phase(), DictationPhase::preparing);
  EXPECT_FALSE(stopShown());
  EXPECT_FALSE(view().showsRecordingRow());
  EXPECT_FALSE(view().cancelButton()->isHidden());
  EXPECT_EQ(view().statusLabel()->text(), "Preparing microphone\u2026");

  captureAccess->grant(true);
  executor.runUntilIdle();
  ASSERT_EQ(model->phase(), DictationPhase::recording);
  EXPECT_TRUE(stopShown());
  EXPECT_TRUE(view().showsRecordingRow());
  recorder->recordedSeconds = 125.9;
  recorder->averagePower = 20 * std::log10(0.2);
  executor.advance(std::chrono::milliseconds(150));
  EXPECT_EQ(view().timeLabel()->text(), "02:05");
  EXPECT_EQ(view().levelBar()->value(), 600);
  recorder->averagePower = 20 * std::log10(0.34);
  executor.advance(std::chrono::milliseconds(150));
  EXPECT_EQ(view().levelBar()->value(), view().levelBar()->maximum());

  std::binary_semaphore proceed(0);
  fakeTranscriber().onTranscribe = [&](const fs::path&, std::stop_token) {
    proceed.acquire();
    return std::vector<TranscriptSegment>{};
  };
  view().stopButton()->click();  // stops like the on-screen button
  EXPECT_EQ(model->phase(), DictationPhase::processing);
  EXPECT_FALSE(stopShown());
  EXPECT_FALSE(view().showsRecordingRow());
  EXPECT_EQ(view().busyIndicator()->maximum(), 0) << "indeterminate";
  view().cancelButton()->click();
  EXPECT_EQ(view().statusLabel()->text(), "Canceling\u2026");
  proceed.release();
  ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::idle; }));
}

TEST_F(DictationOverlayWidgets, AFailureShowsForAWhileAndItsCrossOnlyDismissesIt) {
  QWidget& panel = overlay_->panel();
  overlay_->setFailureDuration(30);
  overlay_->showFailure("Could not start the microphone. Check your input device.");
  EXPECT_TRUE(panel.isVisible());
  EXPECT_TRUE(view().showsFailure());
  EXPECT_EQ(view().statusLabel()->text(), "Could not start the microphone. Check your input device.");
  EXPECT_FALSE(stopShown());
  model->setSection("History");  // any change of the model leaves the failure on screen
  EXPECT_EQ(view().statusLabel()->text(), "Could not start the microphone. Check your input device.");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (panel.isVisible() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  EXPECT_FALSE(panel.isVisible()) << "it goes away by itself";

  overlay_->setFailureDuration(60000);
  overlay_->showFailure("The microphone stopped recording.");
  const std::string status = model->status().get();
  view().cancelButton()->click();
  EXPECT_FALSE(panel.isVisible());
  EXPECT_EQ(model->status().get(), status) << "the cross cancels no dictation";

  // The next dictation's panel is the ordinary one.
  overlay_->show();
  EXPECT_FALSE(view().showsFailure());
  EXPECT_EQ(view().statusLabel()->text(), QString::fromStdString(model->status().get()));
  overlay_->hide();
}

}  // namespace
}  // namespace talvex::dictation_testing
