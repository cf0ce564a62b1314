#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPushButton;

// The first-run screen that offers to install the Parakeet speech model. It
// only shows what the caller says (installed, busy, progress text, last
// error) and hands the user's choices back through two actions; to show a
// new state, the caller makes a new screen.
namespace talvex {

class ParakeetOnboarding final : public QWidget {
 public:
  using Action = std::function<void()>;

  ParakeetOnboarding(QString product, bool installed, bool busy, QString message, std::optional<QString> error,
                     Action install, Action continueAction, QWidget* parent = nullptr);

  // For an installed model that this screen itself saw downloaded: says so,
  // rather than that an earlier copy is reused.
  void showDownloaded();

  // "waveform" for the meeting-recording sibling, "mic.fill" otherwise.
  const char* symbolName() const { return symbolName_; }
  QLabel* symbolLabel() const { return symbol_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* subtitleLabel() const { return subtitle_; }
  QLabel* explanationLabel() const { return explanation_; }
  // Null when not busy / without an error / when installed.
  QLabel* progressLabel() const { return progress_; }
  QLabel* errorLabel() const { return error_; }
  QLabel* internetNote() const { return note_; }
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
  QLabel* error_ = nullptr;
  QLabel* note_ = nullptr;
  QPushButton* primary_;
  QPushButton* later_ = nullptr;
};

}  // namespace talvex
