#include "talvex/ui/parakeet_onboarding.h"

#include <QEvent>
#include <QHBoxLayout>
#include <algorithm>
#include <cmath>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "talvex/ui/control_focus.h"
#include "talvex/ui/plain_label.h"
#include "talvex/ui/symbol_icon.h"
#include "talvex/ui/text_styles.h"
#include "talvex/ui/theme_colors.h"

namespace talvex {

namespace {

// The bar's resolution: a tenth of a percent.
constexpr int kProgressSteps = 1000;

// The sibling meeting-recording application's short name.
const QString kSiblingShortName = QStringLiteral("Brevane");

QPixmap tintedSymbol(const char* name, int size, const QColor& color, qreal ratio) {
  QPixmap canvas(QSize(size, size) * ratio);
  canvas.setDevicePixelRatio(ratio);
  canvas.fill(Qt::transparent);
  QPainter painter(&canvas);
  painter.setRenderHint(QPainter::Antialiasing);
  paintedSymbolIcon(name).paint(&painter, QRect(0, 0, size, size));
  // Keeps the glyph's shape, takes the colour.
  painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  painter.fillRect(QRect(0, 0, size, size), color);
  return canvas;
}

QLabel* textLabel(const QString& text, const QFont& font, QWidget* parent) {
  QLabel* label = plainLabel(text, parent);
  label->setWordWrap(true);
  label->setFont(font);
  return label;
}

QFont mediumSystem(int pixelSize) {
  QFont font = TextStyles::system(pixelSize);
  font.setWeight(QFont::Medium);
  return font;
}

}  // namespace

ParakeetOnboarding::ParakeetOnboarding(QString product, bool installed, bool busy, QString message,
                                       std::optional<QString> error, Action install, Action continueAction,
                                       QWidget* parent)
    : QWidget(parent), symbolName_(product == kSiblingShortName ? "waveform" : "mic.fill") {
  setAutoFillBackground(false);
  const QColor controlAccent = AppTheme::controlAccent().resolve(this);

  // Centred in all the space there is, at most 540 wide, 40 inside.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget(this);
  content->setMaximumWidth(540 + 2 * 40);
  outer->addStretch(1);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(content, 100);
  row->addStretch(1);
  outer->addLayout(row);
  outer->addStretch(1);

  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(40, 40, 40, 40);
  stack->setSpacing(24);
  stack->setAlignment(Qt::AlignLeft);

  symbol_ = new QLabel(content);
  stack->addWidget(symbol_, 0, Qt::AlignLeft);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(10);
  QFont titleFont = mediumSystem(28);
  titleFont.setStyleHint(QFont::Serif);
  titleFont.setFamilies({QStringLiteral("serif")});
  title_ = textLabel(QStringLiteral("Welcome to Talvex %1").arg(product), titleFont, content);
  subtitle_ = textLabel(installed ? QStringLiteral("Parakeet is already on this computer.")
                                  : QStringLiteral("Set up private transcription."),
                        mediumSystem(15), content);
  explanation_ = textLabel(installed ? QStringLiteral("Talvex Brevane and Dictation share the same speech model. You "
                                                      "can use it here without downloading another copy.")
                                     : QStringLiteral("Download Parakeet once to turn speech into text on your "
                                                      "computer. Talvex Brevane and Dictation will both use it. Audio "
                                                      "stays on this computer."),
                           TextStyles::body(), content);
  TextStyles::secondary(explanation_);
  for (QLabel* label : {title_, subtitle_, explanation_}) texts->addWidget(label);
  stack->addLayout(texts);

  if (busy) {
    auto* busyStack = new QVBoxLayout;
    busyStack->setSpacing(6);
    progressRow_ = new QHBoxLayout;
    progressRow_->setSpacing(10);
    bar_ = new QProgressBar(content);
    bar_->setRange(0, 0);  // indeterminate until a download reports
    bar_->setTextVisible(false);
    bar_->setFixedSize(48, 8);
    progressRow_->addWidget(bar_, 0, Qt::AlignVCenter);
    progress_ = textLabel(message.isEmpty() ? QStringLiteral("Preparing Parakeet\u2026") : message,
                          TextStyles::callout(), content);
    progressRow_->addWidget(progress_, 1, Qt::AlignVCenter);
    busyStack->addLayout(progressRow_);
    figures_ = textLabel(QString(), TextStyles::caption(), content);
    TextStyles::secondary(figures_);
    figures_->hide();
    busyStack->addWidget(figures_);
    stack->addLayout(busyStack);
  }

  if (error) {
    error_ = textLabel(*error, TextStyles::callout(), content);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    stack->addWidget(error_);
  }

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(16);
  const auto makeButton = [&](const QString& title, Action action, bool prominent) {
    auto* button = new QPushButton(title, content);
    button->setMinimumHeight(32);  // the large control size
    button->setDefault(prominent);
    button->setEnabled(!busy);
    talvexControlFocus(button, controlAccent);
    connect(button, &QPushButton::clicked, this, [action = std::move(action)] {
      if (action) action();
    });
    buttons->addWidget(button, 0, Qt::AlignVCenter);
    return button;
  };
  if (installed) {
    primary_ = makeButton(QStringLiteral("Continue"), std::move(continueAction), true);
  } else {
    primary_ = makeButton(error ? QStringLiteral("Try download again") : QStringLiteral("Download Parakeet"),
                          std::move(install), true);
    later_ = makeButton(QStringLiteral("Set up later"), std::move(continueAction), false);
  }
  buttons->addStretch(1);
  stack->addLayout(buttons);

  if (!installed) {
    note_ = textLabel(QStringLiteral("Internet is needed for the initial download. You can explore the app first "
                                     "and set up transcription later."),
                      TextStyles::caption(), content);
    TextStyles::secondary(note_);
    stack->addWidget(note_);
  }
  paintColours();
}

// The accent, the symbol and the error's warning colour are fixed when set:
// set again from the palette of the moment whenever the appearance changes.
void ParakeetOnboarding::paintColours() {
  const bool dark = AppTheme::isDark(this);
  QPalette tinted = palette();
  const QColor controlAccent = AppTheme::controlAccent().resolve(dark);
  tinted.setColor(QPalette::Highlight, controlAccent);
  tinted.setColor(QPalette::Link, controlAccent);
  setPalette(tinted);
  symbol_->setPixmap(tintedSymbol(symbolName_, 42, AppTheme::accent().resolve(dark), devicePixelRatioF()));
  if (error_) {
    QPalette warning = error_->palette();
    warning.setColor(QPalette::WindowText, AppTheme::warning().resolve(dark));
    error_->setPalette(warning);
  }
}

void ParakeetOnboarding::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) paintColours();
}

void ParakeetOnboarding::showDownloaded() {
  subtitle_->setText(QStringLiteral("Parakeet is downloaded."));
  explanation_->setText(QStringLiteral("The speech model is now on this computer. Talvex Brevane and Dictation both "
                                       "use it, and audio stays on this computer."));
}

void ParakeetOnboarding::showNote(const QString& note) {
  if (!note_ || noteLabel_) return;
  noteLabel_ = textLabel(note, TextStyles::callout(), note_->parentWidget());
  TextStyles::secondary(noteLabel_);
  auto* stack = static_cast<QVBoxLayout*>(note_->parentWidget()->layout());
  // Where the progress stood, above the buttons.
  stack->insertWidget(stack->indexOf(note_) - 1, noteLabel_);
}

void ParakeetOnboarding::offerCancel(Action cancel) {
  if (!progressRow_ || cancel_) return;
  cancel_ = new QPushButton(QStringLiteral("Cancel"), progress_->parentWidget());
  talvexControlFocus(cancel_, AppTheme::controlAccent().resolve(this));
  connect(cancel_, &QPushButton::clicked, this, [cancel = std::move(cancel)] {
    if (cancel) cancel();
  });
  progressRow_->addWidget(cancel_, 0, Qt::AlignVCenter);
}

void ParakeetOnboarding::showDownloadProgress(double fraction, std::int64_t bytes, std::int64_t totalBytes) {
  if (!bar_) return;
  bar_->setFixedSize(160, 8);
  showModelDownload(*bar_, *figures_, fraction, bytes, totalBytes);
  figures_->show();
}

void showModelDownload(QProgressBar& bar, QLabel& figures, double fraction, std::int64_t bytes,
                       std::int64_t totalBytes) {
  bar.setRange(0, kProgressSteps);
  bar.setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * kProgressSteps)));
  figures.setText(modelDownloadText(fraction, bytes, totalBytes));
}

QString modelDownloadText(double fraction, std::int64_t bytes, std::int64_t totalBytes) {
  const QString share = QStringLiteral("%1%").arg(std::lround(std::clamp(fraction, 0.0, 1.0) * 100));
  if (totalBytes < 1) return share;
  // Megabytes with a tenth; smaller totals in whole kilobytes or bytes.
  struct Unit {
    double size;
    int decimals;
    const char* name;
  };
  const Unit unit = totalBytes >= 1'000'000 ? Unit{1e6, 1, "MB"} : totalBytes >= 1'000 ? Unit{1e3, 0, "kB"}
                                                                                        : Unit{1, 0, "bytes"};
  const auto amount = [&unit](std::int64_t count) {
    return QString::number(static_cast<double>(count) / unit.size, 'f', unit.decimals);
  };
  return QStringLiteral("%1 \u00b7 %2 of %3 %4")
      .arg(share, amount(bytes), amount(totalBytes), QString::fromLatin1(unit.name));
}

void ParakeetOnboarding::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), AppTheme::canvas().resolve(this));
}

}  // namespace talvex
