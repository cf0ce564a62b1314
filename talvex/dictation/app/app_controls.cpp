#include "talvex/dictation/app/app_controls.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>

#include "talvex/dictation/dictation_model.h"
#include "talvex/ui/control_focus.h"
#include "talvex/ui/parakeet_onboarding.h"
#include "talvex/ui/theme_colors.h"

namespace talvex {

void decorateControl(QWidget* control) { talvexControlFocus(control, AppTheme::controlAccent().resolve(control), 5); }

QPushButton* decoratedButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  decorateControl(button);
  return button;
}

void showModelDownload(QProgressBar& bar, QLabel& figures, const std::optional<ModelDownloadProgress>& download) {
  if (download) {
    showModelDownload(bar, figures, download->fraction, download->bytes, download->totalBytes);
  } else {
    bar.setRange(0, 0);
  }
  figures.setVisible(download.has_value());
}

void paintScrollBar(QScrollBar* bar, const QColor& canvas, const QColor& secondary) {
  const auto mix = [&](double share) { return AppTheme::mixed(secondary, canvas, share); };
  bar->setStyleSheet(QStringLiteral("QScrollBar:vertical { background: %1; width: 12px; margin: 0; }"
                                    "QScrollBar::handle:vertical { background: %2; min-height: 32px; margin: 2px;"
                                    " border-radius: 4px; }"
                                    "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed {"
                                    " background: %3; }"
                                    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                                    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
                         .arg(canvas.name(), mix(0.75).name(), secondary.name()));
}

namespace {

// Stops the wheel at an unfocused control without accepting it: Qt then
// hands it on to the control's parents, up to the scroll area.
class WheelToPage final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Wheel || static_cast<QWidget*>(watched)->hasFocus()) return false;
    event->ignore();
    return true;
  }
};

}  // namespace

void leaveWheelToPage(QWidget* control) {
  // A wheel over it would otherwise focus it first (wheel focus).
  control->setFocusPolicy(Qt::StrongFocus);
  control->installEventFilter(new WheelToPage(control));
}

void keepToTop(QVBoxLayout* rows) { rows->addStretch(1); }

}  // namespace talvex
