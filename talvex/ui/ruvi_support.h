#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QWidget>
#include <thread>

class QAbstractButton;
class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;

// Feedback and bug reports: the two commands, and the form in which the user
// writes a report and sends it to the telemetry service or copies it.
namespace talvex {

class TalvexSignals;

// "Send feedback…" and "Report a bug…": each sets the report type and brings
// up the feedback window.
class FeedbackMenuItems final : public QObject {
 public:
  explicit FeedbackMenuItems(QObject* parent = nullptr);  // the shared facade
  explicit FeedbackMenuItems(TalvexSignals& telemetry, QObject* parent = nullptr);

  QAction* sendFeedback() const { return sendFeedback_; }
  QAction* reportBug() const { return reportBug_; }
  // In menu order.
  QList<QAction*> actions() const { return {sendFeedback_, reportBug_}; }

 private:
  QAction* sendFeedback_;
  QAction* reportBug_;
};

// The commands' place in the application's Help menu: a group of its own
// after the menu's standard items.
namespace RuviSupportCommands {
FeedbackMenuItems* addTo(QMenu* helpMenu);
FeedbackMenuItems* addTo(QMenu* helpMenu, TalvexSignals& telemetry);
}  // namespace RuviSupportCommands

// The report form. Lengths are counted in UTF-16 units (what QString counts),
// 2000 at most; the send rules apply to the text as typed, blanks included.
// Sending runs on a worker thread and the outcome comes back to the GUI
// thread; closing the form (destroying it) abandons a send in flight.
class RuviSupportView final : public QWidget {
 public:
  static constexpr int maximumLength = 2000;

  explicit RuviSupportView(const QString& appName, QWidget* parent = nullptr);  // the shared facade
  RuviSupportView(TalvexSignals& telemetry, const QString& appName, QWidget* parent = nullptr);

  QString message() const;
  bool sending() const { return sending_; }
  // The last outcome line ("Copied." and the like); empty until the first.
  const QString& result() const { return result_; }

  // Clipboard: the message, two line feeds, then the application details.
  void copyReport();
  // Only when the send button is enabled.
  void sendReport();

  QAbstractButton* feedbackSegment() const { return feedbackSegment_; }
  QAbstractButton* bugSegment() const { return bugSegment_; }
  QLabel* prompt() const { return prompt_; }
  QPlainTextEdit* editor() const { return editor_; }
  QLabel* counter() const { return counter_; }
  QAbstractButton* detailsToggle() const { return detailsToggle_; }
  QLabel* details() const { return details_; }
  QPushButton* copyButton() const { return copyButton_; }
  QPushButton* sendButton() const { return sendButton_; }
  QLabel* notConfiguredLine() const { return notConfigured_; }
  QLabel* resultLine() const { return resultLine_; }

 private:
  void refresh();
  void setResult(const QString& result);
  void finishSend(bool delivered);

  TalvexSignals& telemetry_;
  bool sending_ = false;
  QString result_;

  QAbstractButton* feedbackSegment_;
  QAbstractButton* bugSegment_;
  QLabel* prompt_;
  QPlainTextEdit* editor_;
  QLabel* counter_;
  QAbstractButton* detailsToggle_;
  QLabel* details_;
  QPushButton* copyButton_;
  QPushButton* sendButton_;
  QLabel* notConfigured_;
  QLabel* resultLine_;
  std::jthread sender_;  // last: stopped and joined before the widgets go
};

}  // namespace talvex
