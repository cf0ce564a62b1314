#include "talvex/ui/support_settings_footer.h"

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "talvex/ui/control_focus.h"
#include "talvex/ui/models/talvex_signals.h"
#include "talvex/ui/plain_label.h"
#include "talvex/ui/published_binding.h"
#include "talvex/ui/ruvi_support.h"
#include "talvex/ui/symbol_icon.h"
#include "talvex/ui/text_styles.h"
#include "talvex/ui/theme_colors.h"

namespace talvex {

namespace {

// The button of a menu command: same title, pressing it runs the command.
QPushButton* buttonFor(QAction* action, QWidget* parent) {
  auto* button = new QPushButton(action->text(), parent);
  button->setFont(TextStyles::system(12));
  QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
  return button;
}

QLabel* paragraph(const QString& text, QWidget* parent) {
  QLabel* label = plainLabel(text, parent);
  label->setWordWrap(true);
  label->setFont(TextStyles::system(12));
  return label;
}

}  // namespace

QString SupportSettingsFooter::privacyPolicyAddress() { return QStringLiteral(TALVEX_PRIVACY_POLICY_URL); }

SupportSettingsFooter::SupportSettingsFooter(QWidget* parent) : SupportSettingsFooter(TalvexSignals::shared(), parent) {}

SupportSettingsFooter::SupportSettingsFooter(TalvexSignals& telemetry, QWidget* parent) : QWidget(parent) {
  setFont(TextStyles::system(12));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(12);

  auto* support = new QHBoxLayout;
  support->setSpacing(8);
  auto* items = new FeedbackMenuItems(telemetry, this);
  sendFeedback_ = buttonFor(items->sendFeedback(), this);
  reportBug_ = buttonFor(items->reportBug(), this);
  support->addWidget(sendFeedback_, 0, Qt::AlignVCenter);
  support->addWidget(reportBug_, 0, Qt::AlignVCenter);
  support->addStretch(1);
  stack->addLayout(support);

  auto* consentRow = new QHBoxLayout;
  consentRow->setAlignment(Qt::AlignTop);
  auto* consent = new QVBoxLayout;
  consent->setSpacing(6);
  usage_ = new QCheckBox(QStringLiteral("Share usage statistics"), this);
  city_ = new QCheckBox(QStringLiteral("Include approximate city"), this);
  for (QCheckBox* box : {usage_, city_}) {
    box->setFont(TextStyles::system(12));
    TextStyles::secondary(box);
    talvexControlFocus(box, AppTheme::controlAccent().resolve(this));
    consent->addWidget(box);
  }
  consentRow->addLayout(consent);
  consentRow->addSpacing(8);
  consentRow->addStretch(1);

  auto* information = new QToolButton(this);
  information->setIcon(symbolIcon("info.circle"));
  information->setToolButtonStyle(Qt::ToolButtonIconOnly);
  information->setAutoRaise(true);
  information->setAccessibleName(QStringLiteral("About usage statistics and privacy"));
  information->setToolTip(information->accessibleName());
  information_ = information;
  consentRow->addWidget(information_, 0, Qt::AlignTop);
  stack->addLayout(consentRow);

  // The boxes have no state of their own: they show the facade's flags, and
  // only the user's clicks write them back.
  connect(usage_, &QCheckBox::clicked, this, [&telemetry](bool on) { telemetry.setEnabled(on); });
  connect(city_, &QCheckBox::clicked, this, [&telemetry](bool on) { telemetry.setLocationEnabled(on); });
  const bool configured = telemetry.configured();
  usage_->setEnabled(configured);
  // A build that sends nothing shares nothing, whatever is stored.
  bindPublished(telemetry.enabled(), this, [this, configured](bool on) {
    usage_->setChecked(configured && on);
    city_->setEnabled(configured && on);  // its mark stays as stored
  });
  bindPublished(telemetry.locationEnabled(), this, [this, configured](bool on) { city_->setChecked(configured && on); });
  connect(information_, &QAbstractButton::clicked, this, &SupportSettingsFooter::showPrivacyDetails);
}

bool SupportSettingsFooter::privacyDetails() const { return popup_ != nullptr && popup_->isVisible(); }

void SupportSettingsFooter::showPrivacyDetails() {
  if (popup_ == nullptr) {
    popup_ = new QFrame(this, Qt::Popup);
    popup_->setFrameShape(QFrame::StyledPanel);
    popup_->setFixedWidth(330);
    popup_->setFont(TextStyles::system(12));
    auto* stack = new QVBoxLayout(popup_);
    stack->setContentsMargins(18, 18, 18, 18);
    stack->setSpacing(10);
    auto* heading = paragraph(QStringLiteral("Usage & privacy"), popup_);
    heading->setFont(TextStyles::headline());
    stack->addWidget(heading);
    stack->addWidget(paragraph(QStringLiteral("Usage statistics and approximate city are enabled by default. Your "
                                              "choices are saved independently in each app and preserved across "
                                              "updates."),
                               popup_));
    stack->addWidget(paragraph(
        QStringLiteral("Usage includes feature names, app and Linux versions, architecture, memory class and a "
                       "random installation identifier. No account, files, audio, text, clipboard or terminal content "
                       "is collected. Turning it off clears pending events and resets the identifier."),
        popup_));
    stack->addWidget(paragraph(QStringLiteral("City and country are estimated from the network connection, without "
                                              "GPS. Reports are sent only when you choose Send and do not include the "
                                              "installation identifier or city."),
                               popup_));
    auto* link = new QLabel(popup_);
    link->setTextFormat(Qt::RichText);
    link->setText(QStringLiteral("<a href=\"%1\">Privacy policy</a>").arg(privacyPolicyAddress().toHtmlEscaped()));
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    link->setOpenExternalLinks(false);
    link->setFont(TextStyles::system(12));
    connect(link, &QLabel::linkActivated, popup_, [](const QString& address) {
      QDesktopServices::openUrl(QUrl(address));  // the user's default browser
    });
    stack->addWidget(link);
  }
  // Wrapped paragraphs need their height for the fixed width.
  popup_->layout()->activate();
  popup_->setFixedHeight(popup_->layout()->heightForWidth(popup_->width()));
  popup_->move(information_->mapToGlobal(QPoint(information_->width() / 2 - popup_->width() / 2, information_->height())));
  popup_->show();
}

}  // namespace talvex
