#pragma once

#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "talvex/dictation/dictation_collaborators.h"

class QLabel;
class QProgressBar;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace talvex {

class DictationModel;

// The content of the recording overlay: what the dictation is doing, the
// elapsed time and the microphone level while recording, a stop button while
// recording and a cancel button always. Follows the model's published state.
class DictationStatusView final : public QWidget {
 public:
  explicit DictationStatusView(DictationModel& model, QWidget* parent = nullptr);

  // "%02d:%02d" of the whole minutes and the remaining whole seconds.
  static QString elapsedText(double seconds);
  // The level bar's fill, 0 to 1: three times the level, at most full.
  static double levelFraction(double level);
  // The level bar's range is 0 to this.
  static constexpr int kLevelScale = 1000;

  QToolButton* stopButton() const { return stop_; }
  QToolButton* cancelButton() const { return cancel_; }
  QLabel* statusLabel() const { return status_; }
  QLabel* timeLabel() const { return time_; }
  QProgressBar* levelBar() const { return levelBar_; }
  QProgressBar* busyIndicator() const { return busy_; }
  // Whether the time and level row shows (recording) rather than the busy
  // indicator.
  bool showsRecordingRow() const;

  // A failure in place of the status: a warning symbol and the message, no
  // stop button, no second row; the cancel button then only dismisses it.
  void showFailure(const QString& message);
  // Back to following the model.
  void clearFailure();
  bool showsFailure() const { return failure_; }
  std::function<void()> onDismiss;

 private:
  void phaseChanged(bool recording);
  void paintSymbols();
  void changeEvent(QEvent* event) override;

  DictationModel& model_;
  bool failure_ = false;

  QLabel* symbol_;
  QLabel* status_;
  QToolButton* stop_;
  QToolButton* cancel_;
  QStackedWidget* secondRow_;
  QLabel* time_;
  QProgressBar* levelBar_;
  QProgressBar* busy_;
};

// The floating panel of a running dictation: a frameless tool window at the
// bottom centre of the primary screen that takes no focus, stays on top, is
// shown on every workspace and is moved by dragging its background.
class QtDictationOverlay final : public DictationOverlay {
 public:
  static constexpr int kWidth = 390;
  static constexpr int kHeight = 110;
  static constexpr int kBottomGap = 70;

  explicit QtDictationOverlay(DictationModel& model);
  ~QtDictationOverlay() override;

  // Moves the panel to the bottom centre of the primary screen's available
  // area and brings it to the front.
  void show() override;
  void hide() override;
  void whenHidden(std::function<void()> then) override;
  // The panel with the failure, hidden again after failureDuration.
  void showFailure(const std::string& message) override;
  static constexpr int kFailureMilliseconds = 5000;
  void setFailureDuration(int milliseconds);

  // Where the panel goes in `available` (the screen without panels and docks).
  static QPoint origin(const QRect& available);

  QWidget& panel() const { return *panel_; }
  DictationStatusView& statusView() const { return *view_; }

 private:
  void present();
  void updated();
  void hideNow();
  void stopHiding();

  std::unique_ptr<QWidget> panel_;
  DictationStatusView* view_;
  QTimer* failureTimer_;
  // A hide on a Wayland session waits for Qt to take the compositor's answer
  // to the panel's last frame (see hide()).
  bool hiding_ = false;
  int updatesAwaited_ = 0;
  QObject* updateWatch_;
  QTimer* hideLimit_;
  std::vector<std::function<void()>> whenHidden_;
};

// The factory the application gives the dictation model.
std::unique_ptr<DictationOverlay> makeQtDictationOverlay(DictationModel& model);

}  // namespace talvex
