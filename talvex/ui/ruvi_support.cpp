#include "talvex/ui/ruvi_support.h"

#include <QAction>
#include <QButtonGroup>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <string>

#include "talvex/ui/control_focus.h"
#include "talvex/ui/models/talvex_signals.h"
#include "talvex/ui/plain_label.h"
#include "talvex/ui/published_binding.h"
#include "talvex/ui/text_styles.h"
#include "talvex/ui/theme_colors.h"

namespace talvex {

namespace {

const QString kSent = QStringLiteral("Report sent. Thank you.");
const QString kNotConfirmed =
    QStringLiteral("Delivery could not be confirmed. Your message is preserved; retrying may duplicate a report.");

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

FeedbackMenuItems::FeedbackMenuItems(QObject* parent) : FeedbackMenuItems(TalvexSignals::shared(), parent) {}

FeedbackMenuItems::FeedbackMenuItems(TalvexSignals& telemetry, QObject* parent)
    : QObject(parent),
      sendFeedback_(new QAction(QStringLiteral("Send feedback\u2026"), this)),
      reportBug_(new QAction(QStringLiteral("Report a bug\u2026"), this)) {
  connect(sendFeedback_, &QAction::triggered, this, [&telemetry] { telemetry.showSupport(false); });
  connect(reportBug_, &QAction::triggered, this, [&telemetry] { telemetry.showSupport(true); });
}

namespace RuviSupportCommands {

FeedbackMenuItems* addTo(QMenu* helpMenu) { return addTo(helpMenu, TalvexSignals::shared()); }

FeedbackMenuItems* addTo(QMenu* helpMenu, TalvexSignals& telemetry) {
  auto* items = new FeedbackMenuItems(telemetry, helpMenu);
  if (!helpMenu->isEmpty()) helpMenu->addSeparator();
  helpMenu->addActions(items->actions());
  return items;
}

}  // namespace RuviSupportCommands

RuviSupportView::RuviSupportView(const QString& appName, QWidget* parent)
    : RuviSupportView(TalvexSignals::shared(), appName, parent) {}

RuviSupportView::RuviSupportView(TalvexSignals& telemetry, const QString& appName, QWidget* parent)
    : QWidget(parent), telemetry_(telemetry) {
  // The whole form takes the product's control accent for its selections
  // and prominent controls.
  QPalette tinted = palette();
  tinted.setColor(QPalette::Highlight, AppTheme::controlAccent().resolve(this));
  setPalette(tinted);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(22, 22, 22, 22);
  stack->setSpacing(14);
  stack->setSizeConstraint(QLayout::SetMinimumSize);

  QLabel* title = plainLabel(appName, this);
  title->setFont(TextStyles::title3Semibold());
  stack->addWidget(title);

  auto* picker = new QWidget(this);
  picker->setAccessibleName(QStringLiteral("Report type"));
  auto* segments = new QHBoxLayout(picker);
  segments->setContentsMargins(0, 0, 0, 0);
  segments->setSpacing(0);
  auto* group = new QButtonGroup(picker);
  group->setExclusive(true);
  feedbackSegment_ = new QPushButton(QStringLiteral("Feedback"), picker);
  bugSegment_ = new QPushButton(QStringLiteral("Bug report"), picker);
  for (QAbstractButton* segment : {feedbackSegment_, bugSegment_}) {
    segment->setCheckable(true);
    group->addButton(segment);
    segments->addWidget(segment);
    talvexControlFocus(segment, AppTheme::controlAccent().resolve(this));
  }
  segments->addStretch(1);
  connect(feedbackSegment_, &QAbstractButton::clicked, this, [this] { telemetry_.feedbackIsBug().set(false); });
  connect(bugSegment_, &QAbstractButton::clicked, this, [this] { telemetry_.feedbackIsBug().set(true); });
  stack->addWidget(picker);

  prompt_ = new QLabel(this);
  prompt_->setFont(TextStyles::callout());
  prompt_->setWordWrap(true);
  TextStyles::secondary(prompt_);
  stack->addWidget(prompt_);

  editor_ = new QPlainTextEdit(this);
  editor_->setFont(TextStyles::body());
  editor_->setFixedHeight(160);
  editor_->setAccessibleName(QStringLiteral("Your message"));
  QColor border = palette().color(QPalette::PlaceholderText);
  border.setAlphaF(0.2F);
  editor_->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid %1; }").arg(border.name(QColor::HexArgb)));
  connect(editor_, &QPlainTextEdit::textChanged, this, &RuviSupportView::refresh);
  stack->addWidget(editor_);

  counter_ = new QLabel(this);
  counter_->setFont(TextStyles::caption());
  TextStyles::secondary(counter_);
  stack->addWidget(counter_);

  auto* disclosure = new QWidget(this);
  auto* disclosureStack = new QVBoxLayout(disclosure);
  disclosureStack->setContentsMargins(0, 0, 0, 0);
  disclosureStack->setSpacing(6);
  auto* toggle = new QToolButton(disclosure);
  toggle->setText(QStringLiteral("App details included"));
  toggle->setFont(TextStyles::system(12));
  toggle->setAutoRaise(true);
  toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  toggle->setArrowType(Qt::RightArrow);
  detailsToggle_ = toggle;
  details_ = plainLabel(disclosure);
  details_->setText(fromUtf8(telemetry_.reviewedMetadata()));
  details_->setFont(TextStyles::monospacedCaption());
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  details_->setVisible(false);
  connect(toggle, &QToolButton::clicked, this, [this, toggle] {
    const bool open = details_->isHidden();
    toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    details_->setVisible(open);
  });
  disclosureStack->addWidget(toggle, 0, Qt::AlignLeft);
  disclosureStack->addWidget(details_);
  stack->addWidget(disclosure);

  auto* privacy = new QLabel(
      QStringLiteral(
          "Only your message and app details are sent. No screenshots, logs or usage identifier are attached."),
      this);
  privacy->setFont(TextStyles::system(12));
  privacy->setWordWrap(true);
  TextStyles::secondary(privacy);
  stack->addWidget(privacy);

  auto* buttons = new QHBoxLayout;
  copyButton_ = new QPushButton(QStringLiteral("Copy report"), this);
  sendButton_ = new QPushButton(this);
  sendButton_->setDefault(true);  // the prominent one
  for (QPushButton* button : {copyButton_, sendButton_}) {
    talvexControlFocus(button, AppTheme::controlAccent().resolve(this));
  }
  buttons->addWidget(copyButton_, 0, Qt::AlignVCenter);
  buttons->addStretch(1);
  buttons->addWidget(sendButton_, 0, Qt::AlignVCenter);
  connect(copyButton_, &QPushButton::clicked, this, &RuviSupportView::copyReport);
  connect(sendButton_, &QPushButton::clicked, this, &RuviSupportView::sendReport);
  stack->addLayout(buttons);

  notConfigured_ =
      new QLabel(QStringLiteral("Online reporting is not configured in this build. You can copy your report."), this);
  notConfigured_->setFont(TextStyles::caption());
  notConfigured_->setWordWrap(true);
  notConfigured_->setVisible(!telemetry_.configured());
  stack->addWidget(notConfigured_);

  resultLine_ = plainLabel(this);
  resultLine_->setFont(TextStyles::caption());
  resultLine_->setWordWrap(true);
  resultLine_->setVisible(false);
  stack->addWidget(resultLine_);

  bindPublished(telemetry_.feedbackIsBug(), this, [this](bool bug) {
    (bug ? bugSegment_ : feedbackSegment_)->setChecked(true);
    prompt_->setText(bug ? QStringLiteral("What happened, and what did you expect?")
                         : QStringLiteral("What would make this app better?"));
  });
  refresh();
}

QString RuviSupportView::message() const { return editor_->toPlainText(); }

void RuviSupportView::refresh() {
  const QString text = message();
  counter_->setText(QString::number(text.size()) + QStringLiteral("/2000 characters"));
  feedbackSegment_->setEnabled(!sending_);
  bugSegment_->setEnabled(!sending_);
  editor_->setEnabled(!sending_);
  sendButton_->setText(sending_ ? QStringLiteral("Sending\u2026") : QStringLiteral("Send report"));
  // The limit applies to the text as typed: the blanks around it count too.
  sendButton_->setEnabled(!sending_ && telemetry_.configured() && !text.trimmed().isEmpty() &&
                          text.size() <= maximumLength);
}

void RuviSupportView::setResult(const QString& result) {
  result_ = result;
  resultLine_->setText(result);
  resultLine_->setAccessibleName(result);
  resultLine_->setVisible(!result.isEmpty());
}

void RuviSupportView::copyReport() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(message() + QStringLiteral("\n\n") + fromUtf8(telemetry_.reviewedMetadata()));
  setResult(QStringLiteral("Copied."));
}

void RuviSupportView::sendReport() {
  if (!sendButton_->isEnabled()) return;
  sending_ = true;
  refresh();
  // What is sent is fixed now; edits and type changes meanwhile do not touch it.
  const QByteArray text = message().toUtf8();
  const bool bug = telemetry_.feedbackIsBug().get();
  if (sender_.joinable()) sender_.join();  // the previous send has finished
  sender_ = std::jthread([this, text = std::string(text.constData(), static_cast<std::size_t>(text.size())), bug,
                          &telemetry = telemetry_](std::stop_token stop) {
    const bool delivered = telemetry.feedback(text, bug, stop);
    if (stop.stop_requested()) return;  // the form is going away
    // The form joins this thread before it goes, so it is still there to
    // take the event; Qt drops the event if the form is gone by then.
    QMetaObject::invokeMethod(
        this, [this, delivered] { finishSend(delivered); }, Qt::QueuedConnection);
  });
}

void RuviSupportView::finishSend(bool delivered) {
  setResult(delivered ? kSent : kNotConfirmed);
  sending_ = false;
  if (delivered) editor_->clear();  // refreshes through textChanged
  refresh();
}

}  // namespace talvex
