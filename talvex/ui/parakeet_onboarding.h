#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;

// The first-run screen that offers to install the Parakeet speech model. It
// only shows what the caller says (installed, busy, progress text, last
// error) and hands the user's choices back through its actions; to show a
// new state, the caller makes a new screen. A download's progress, which
// changes many times a second, is updated in place.
namespace talvex {

// "42% · 251.3 of 600.0 MB" for a model download; the share alone when the
// total is not known (`totalBytes` below 1).
QString modelDownloadText(double fraction, std::int64_t bytes, std::int64_t totalBytes);
// A model download on `bar` (its share, in place of a busy animation) and
// in `figures` (modelDownloadText); their visibility is the caller's.
void showModelDownload(QProgressBar& bar, QLabel& figures, double fraction, std::int64_t bytes,
                       std::int64_t totalBytes);

class ParakeetOnboarding final : public QWidget {
 public:
  using Action = std::function<void()>;

  ParakeetOnboarding(QString product, bool installed, bool busy, QString message, std::optional<QString> error,
                     Action install, Action continueAction, QWidget* parent = nullptr);

  // For an installed model that this screen itself saw downloaded: says so,
  // rather than that an earlier copy is reused.
  void showDownloaded();
  // Not installed and not busy: a neutral line above the buttons (such as
  // that a download was cancelled).
  void showNote(const QString& note);
  // While busy: a Cancel button beside the progress that runs `cancel`.
  void offerCancel(Action cancel);
  // While busy: the download's share on the bar (in place of the busy
  // animation) and its figures beside the message.
  void showDownloadProgress(double fraction, std::int64_t bytes, std::int64_t totalBytes);

  // "waveform" for the meeting-recording sibling, "mic.fill" otherwise.
  const char* symbolName() const { return symbolName_; }
  QLabel* symbolLabel() const { return symbol_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* subtitleLabel() const { return subtitle_; }
  QLabel* explanationLabel() const { return explanation_; }
  // Null when not busy / without an error / when installed.
  QLabel* progressLabel() const { return progress_; }
  // Null when not busy; indeterminate until a download reports.
  QProgressBar* progressBar() const { return bar_; }
  // Empty until a download reports; null when not busy.
  QLabel* downloadFiguresLabel() const { return figures_; }
  // Null until offered.
  QPushButton* cancelButton() const { return cancel_; }
  QLabel* errorLabel() const { return error_; }
  QLabel* internetNote() const { return note_; }
  // Null until shown.
  QLabel* noteLabel() const { return noteLabel_; }
  // "Continue" when installed, else the download button.
  QPushButton* primaryButton() const { return primary_; }
  // "Set up later"; null when installed.
  QPushButton* laterButton() const { return later_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void paintColours();

  const char* symbolName_;
  QLabel* symbol_;
  QLabel* title_;
  QLabel* subtitle_;
  QLabel* explanation_;
  QLabel* progress_ = nullptr;
  QHBoxLayout* progressRow_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* figures_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QLabel* error_ = nullptr;
  QLabel* note_ = nullptr;
  QLabel* noteLabel_ = nullptr;
  QPushButton* primary_;
  QPushButton* later_ = nullptr;
};

}  // namespace talvex
