#include "talvex/dictation/app/qt_dictation_overlay.h"

#include <unistd.h>

#include <QGuiApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "platform/desktop/sway_ipc.h"
#include "platform/desktop/x11_workspaces.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/ui/plain_label.h"
#include "talvex/ui/published_binding.h"
#include "talvex/ui/symbol_icon.h"
#include "talvex/ui/text_styles.h"
#include "talvex/ui/theme_colors.h"

namespace talvex {
namespace {

// The level bar's fill; symbols take the warning colour, which keeps its
// contrast on the light panel too.
const QColor kOrange(255, 149, 0);
constexpr double kBackgroundOpacity = 0.92;
constexpr int kCornerRadius = 14;
constexpr int kSymbolSize = 16;
constexpr const char* kPanelTitle = "Dictation";
// The panel's title as sway sees it: Qt's Wayland windows append the
// application's display name after a dash. No other window of the
// application has a title that starts so.
constexpr const char* kPanelTitlePattern = "^Dictation( |$)";
// How long a hide waits for the compositor to answer the panel's last frame.
constexpr int kHideWaitMilliseconds = 250;

// The symbol drawn in one colour.
QPixmap tinted(std::string_view symbol, const QColor& color) {
  QPixmap pixmap = symbolIcon(symbol).pixmap(kSymbolSize, kSymbolSize);
  QPainter painter(&pixmap);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(pixmap.rect(), color);
  return pixmap;
}

QToolButton* symbolButton(const char* symbol, const char* help, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setProperty("symbol", symbol);
  button->setToolTip(QString::fromUtf8(help));
  button->setAccessibleName(QString::fromUtf8(help));
  button->setAutoRaise(true);  // borderless
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

// The window that draws the rounded background in the window colour of the
// appearance and moves with the mouse dragged over it.
class OverlayPanel final : public QWidget {
 public:
  OverlayPanel()
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::WindowDoesNotAcceptFocus) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(QtDictationOverlay::kWidth, QtDictationOverlay::kHeight);
    setWindowTitle(QString::fromUtf8(kPanelTitle));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    QColor background = palette().color(QPalette::Window);
    background.setAlphaF(kBackgroundOpacity);
    painter.fillPath(shape, background);
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) grab_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (grab_ && (event->buttons() & Qt::LeftButton)) move(event->globalPosition().toPoint() - *grab_);
  }
  void mouseReleaseEvent(QMouseEvent*) override { grab_.reset(); }

 private:
  std::optional<QPoint> grab_;
};

// Calls `updated` whenever the window it watches is given an update.
class UpdateWatch final : public QObject {
 public:
  UpdateWatch(std::function<void()> updated, QObject* parent) : QObject(parent), updated_(std::move(updated)) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::UpdateRequest) updated_();
    return false;
  }

 private:
  std::function<void()> updated_;
};

}  // namespace

// ---- DictationStatusView ----

DictationStatusView::DictationStatusView(DictationModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(18, 18, 18, 18);
  stack->setSpacing(12);

  auto* header = new QHBoxLayout;
  symbol_ = plainLabel(this);
  header->addWidget(symbol_, 0, Qt::AlignVCenter);
  status_ = plainLabel(this);
  QFont statusFont = TextStyles::system(13);
  statusFont.setWeight(QFont::Medium);
  status_->setFont(statusFont);
  status_->setWordWrap(true);
  status_->setMaximumHeight(QFontMetrics(statusFont).lineSpacing() * 2);
  status_->setObjectName(QStringLiteral("status"));
  header->addWidget(status_, 1, Qt::AlignVCenter);
  stop_ = symbolButton("stop.fill", "Stop and transcribe", this);
  cancel_ = symbolButton("xmark", "Cancel and preserve audio", this);
  header->addWidget(stop_, 0, Qt::AlignVCenter);
  header->addWidget(cancel_, 0, Qt::AlignVCenter);
  stack->addLayout(header);

  secondRow_ = new QStackedWidget(this);
  auto* recordingRow = new QWidget(secondRow_);
  auto* row = new QHBoxLayout(recordingRow);
  row->setContentsMargins(0, 0, 0, 0);
  time_ = plainLabel(recordingRow);
  time_->setFont(TextStyles::monospacedCaption());
  row->addWidget(time_, 0, Qt::AlignVCenter);
  levelBar_ = new QProgressBar(recordingRow);
  levelBar_->setRange(0, kLevelScale);
  levelBar_->setTextVisible(false);
  levelBar_->setAccessibleName(QStringLiteral("Microphone level"));
  QPalette levelPalette = levelBar_->palette();
  levelPalette.setColor(QPalette::Highlight, kOrange);
  levelBar_->setPalette(levelPalette);
  row->addWidget(levelBar_, 1, Qt::AlignVCenter);
  secondRow_->addWidget(recordingRow);
  busy_ = new QProgressBar(secondRow_);
  busy_->setRange(0, 0);  // indeterminate
  busy_->setTextVisible(false);
  busy_->setMaximumHeight(6);
  secondRow_->addWidget(busy_);
  stack->addWidget(secondRow_);

  QObject::connect(stop_, &QToolButton::clicked, this, [&model] { model.button(false); });
  QObject::connect(cancel_, &QToolButton::clicked, this, [this, &model] {
    if (!failure_) {
      model.cancel();
    } else if (onDismiss) {
      onDismiss();
    }
  });

  bindPublished(model.status(), this, [this](const std::string& text) {
    if (!failure_) status_->setText(QString::fromStdString(text));
  });
  bindPublished(model.lifecycle(), this, [this](const DictationLifecycle& lifecycle) {
    if (!failure_) phaseChanged(lifecycle.phase == DictationPhase::recording);
  });
  bindPublished(model.seconds(), this, [this](double seconds) { time_->setText(elapsedText(seconds)); });
  bindPublished(model.level(), this, [this](double level) {
    levelBar_->setValue(static_cast<int>(std::lround(levelFraction(level) * kLevelScale)));
  });
}

void DictationStatusView::phaseChanged(bool recording) {
  stop_->setVisible(recording);
  secondRow_->setCurrentIndex(recording ? 0 : 1);
  paintSymbols();
}

// The symbols are pixmaps drawn in the colours of the moment: drawn again
// when the appearance changes.
void DictationStatusView::paintSymbols() {
  const QColor text = palette().color(QPalette::WindowText);
  const QColor warning = AppTheme::warning().resolve(this);
  for (QToolButton* button : {stop_, cancel_}) {
    button->setIcon(QIcon(tinted(button->property("symbol").toString().toStdString(), text)));
  }
  if (failure_) {
    symbol_->setPixmap(tinted("exclamationmark.triangle", warning));
  } else if (model_.phase() == DictationPhase::recording) {
    symbol_->setPixmap(tinted("mic.fill", warning));
  } else {
    symbol_->setPixmap(tinted("waveform", text));
  }
}

void DictationStatusView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) paintSymbols();
}

bool DictationStatusView::showsRecordingRow() const { return secondRow_->currentIndex() == 0; }

void DictationStatusView::showFailure(const QString& message) {
  failure_ = true;
  paintSymbols();
  status_->setText(message);
  stop_->setVisible(false);
  cancel_->setToolTip(QStringLiteral("Dismiss"));
  secondRow_->setVisible(false);
}

void DictationStatusView::clearFailure() {
  if (!failure_) return;
  failure_ = false;
  cancel_->setToolTip(QStringLiteral("Cancel and preserve audio"));
  secondRow_->setVisible(true);
  status_->setText(QString::fromStdString(model_.status().get()));
  phaseChanged(model_.phase() == DictationPhase::recording);
}

QString DictationStatusView::elapsedText(double seconds) {
  // Truncated to whole seconds; NaN, negative or huge values show as 00:00
  // or the largest time rather than overflowing.
  long long whole = 0;
  if (seconds >= 1) {
    whole = seconds >= static_cast<double>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                              : static_cast<long long>(seconds);
  }
  return QString::asprintf("%02lld:%02lld", whole / 60, whole % 60);
}

double DictationStatusView::levelFraction(double level) {
  if (!(level > 0)) return 0;
  return std::min(level * 3, 1.0);
}

// ---- QtDictationOverlay ----

QtDictationOverlay::QtDictationOverlay(DictationModel& model) : panel_(std::make_unique<OverlayPanel>()) {
  auto* layout = new QVBoxLayout(panel_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new DictationStatusView(model, panel_.get());
  layout->addWidget(view_);
  failureTimer_ = new QTimer(panel_.get());
  failureTimer_->setSingleShot(true);
  failureTimer_->setInterval(kFailureMilliseconds);
  QObject::connect(failureTimer_, &QTimer::timeout, panel_.get(), [this] { hide(); });
  view_->onDismiss = [this] { hide(); };
  updateWatch_ = new UpdateWatch([this] { updated(); }, panel_.get());
  hideLimit_ = new QTimer(panel_.get());
  hideLimit_->setSingleShot(true);
  hideLimit_->setInterval(kHideWaitMilliseconds);
  QObject::connect(hideLimit_, &QTimer::timeout, panel_.get(), [this] { hideNow(); });
  // The flags above keep the panel from the focus on X11; a Wayland
  // compositor focuses every window it maps. sway can be told not to, so the
  // field the user dictates into keeps the focus while the panel shows.
  if (QGuiApplication::platformName() == QStringLiteral("wayland")) {
    platform::desktop::keepFromFocusOnSway(::getpid(), kPanelTitlePattern);
  }
}

QtDictationOverlay::~QtDictationOverlay() = default;

QPoint QtDictationOverlay::origin(const QRect& available) {
  return {available.x() + available.width() / 2 - kWidth / 2, available.y() + available.height() - kBottomGap - kHeight};
}

void QtDictationOverlay::show() {
  stopHiding();
  failureTimer_->stop();
  view_->clearFailure();
  present();
}

void QtDictationOverlay::showFailure(const std::string& message) {
  stopHiding();
  view_->showFailure(QString::fromStdString(message));
  present();
  failureTimer_->start();
}

void QtDictationOverlay::setFailureDuration(int milliseconds) { failureTimer_->setInterval(milliseconds); }

void QtDictationOverlay::present() {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) panel_->move(origin(screen->availableGeometry()));
  panel_->show();
  panel_->raise();
  if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
    platform::desktop::showOnAllWorkspaces(static_cast<std::uint64_t>(panel_->winId()));
  }
}

// Qt 6.4's Wayland windows take the compositor's answer to a frame (a frame
// callback) on a thread of their own, which destroys the callback, while
// hiding a window destroys the callback still awaited on the main thread,
// with no lock between the two: a hide that meets an answer destroys the
// callback twice, and libwayland aborts the application. The panel draws a
// frame after each answer while its busy bar runs, so it is hidden only once
// Qt awaits no answer for it: the panel stops drawing, and its window asks
// twice for an update, which Qt gives only when no answer is awaited or
// right after one came. The first may follow an answer that came before the
// panel stopped, when the frame it drew next was already on its way; the
// second follows the answer to that frame. A compositor that leaves a frame
// unanswered is not drawing the panel, which is then hidden after a while.
void QtDictationOverlay::hide() {
  failureTimer_->stop();
  if (hiding_) return;
  QWindow* window = panel_->windowHandle();
  if (!panel_->isVisible() || window == nullptr || QGuiApplication::platformName() != QStringLiteral("wayland")) {
    panel_->hide();
    return;
  }
  hiding_ = true;
  updatesAwaited_ = 2;
  panel_->setUpdatesEnabled(false);
  window->installEventFilter(updateWatch_);
  hideLimit_->start();
  window->requestUpdate();
}

void QtDictationOverlay::whenHidden(std::function<void()> then) {
  if (!hiding_) return then();
  whenHidden_.push_back(std::move(then));
}

void QtDictationOverlay::updated() {
  if (!hiding_) return;
  if (--updatesAwaited_ > 0) {
    panel_->windowHandle()->requestUpdate();
    return;
  }
  hideNow();
}

void QtDictationOverlay::hideNow() {
  if (!hiding_) return;
  panel_->hide();
  stopHiding();
}

// Also when a show comes first: whoever waits for the hide goes on.
void QtDictationOverlay::stopHiding() {
  if (!hiding_) return;
  hiding_ = false;
  hideLimit_->stop();
  panel_->setUpdatesEnabled(true);
  for (const std::function<void()>& then : std::exchange(whenHidden_, {})) then();
}

std::unique_ptr<DictationOverlay> makeQtDictationOverlay(DictationModel& model) {
  return std::make_unique<QtDictationOverlay>(model);
}

}  // namespace talvex
