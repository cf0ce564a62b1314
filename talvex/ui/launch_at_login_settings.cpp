#include "talvex/ui/launch_at_login_settings.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "talvex/ui/control_focus.h"
#include "talvex/ui/models/launch_at_login_controller.h"
#include "talvex/ui/models/xdg_autostart_login_items.h"
#include "talvex/ui/plain_label.h"
#include "talvex/ui/published_binding.h"
#include "talvex/ui/qt_main_executor.h"
#include "talvex/ui/text_styles.h"
#include "talvex/ui/theme_colors.h"

namespace talvex {

namespace {

QLabel* captionLabel(QWidget* parent) {
  QLabel* label = plainLabel(parent);
  label->setWordWrap(true);
  label->setFont(TextStyles::caption());
  return label;
}

}  // namespace

LaunchAtLoginSettings::LaunchAtLoginSettings(const QString& detail, QWidget* parent)
    : LaunchAtLoginSettings(detail, makeLaunchAtLoginController(QtMainExecutor::shared()), parent) {}

LaunchAtLoginSettings::LaunchAtLoginSettings(const QString& detail, std::shared_ptr<LaunchAtLoginController> controller,
                                             QWidget* parent)
    : QGroupBox(QStringLiteral("Startup"), parent), controller_(std::move(controller)), detail_(detail) {
  auto* stack = new QVBoxLayout(this);
  stack->setSpacing(6);

  toggle_ = new QCheckBox(QStringLiteral("Launch at login"), this);
  toggle_->setAccessibleDescription(QStringLiteral("Open this app automatically when you log in to your computer"));
  talvexControlFocus(toggle_, AppTheme::controlAccent().resolve(this));
  stack->addWidget(toggle_);

  note_ = captionLabel(this);
  TextStyles::secondary(note_);
  stack->addWidget(note_);
  loginItems_ = new QPushButton(QStringLiteral("Open Login Items Settings"), this);
  talvexControlFocus(loginItems_, AppTheme::controlAccent().resolve(this));
  stack->addWidget(loginItems_, 0, Qt::AlignLeft);

  progress_ = new QWidget(this);
  auto* progressRow = new QHBoxLayout(progress_);
  progressRow->setContentsMargins(0, 0, 0, 0);
  auto* spinner = new QProgressBar(progress_);
  spinner->setRange(0, 0);  // indeterminate
  spinner->setTextVisible(false);
  spinner->setFixedSize(48, 8);
  progressRow->addWidget(spinner);
  auto* updating = captionLabel(progress_);
  updating->setText(QStringLiteral("Updating startup preference\u2026"));
  progressRow->addWidget(updating, 1);
  stack->addWidget(progress_);

  error_ = captionLabel(this);
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QPalette red = error_->palette();
  red.setColor(QPalette::WindowText, QColor(Qt::red));
  error_->setPalette(red);
  stack->addWidget(error_);

  // The switch shows the registration, not the click: a request that is
  // refused or still running leaves it where the status says.
  connect(toggle_, &QCheckBox::clicked, this, [this](bool on) {
    controller_->setEnabled(on);
    apply();
  });
  connect(loginItems_, &QPushButton::clicked, this, [this] { controller_->openSystemSettingsLoginItems(); });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) controller_->refreshStatus();
  });
  bindPublished(controller_->status(), this, [this](LoginItemStatus) { apply(); });
  bindPublished(controller_->isUpdating(), this, [this](bool) { apply(); });
  bindPublished(controller_->errorMessage(), this, [this](const std::optional<std::string>&) { apply(); });
}

LaunchAtLoginSettings::~LaunchAtLoginSettings() = default;

void LaunchAtLoginSettings::showEvent(QShowEvent* event) {
  QGroupBox::showEvent(event);
  controller_->refreshStatus();
}

void LaunchAtLoginSettings::apply() {
  const bool updating = controller_->isUpdating().get();
  const auto& reason = controller_->unavailableReason();
  const bool approval = controller_->status().get() == LoginItemStatus::requiresApproval;
  toggle_->setChecked(controller_->isRegistered());
  toggle_->setEnabled(!reason && !updating);
  if (reason) {
    note_->setText(QString::fromStdString(*reason));
  } else if (approval) {
    note_->setText(QStringLiteral("Approval is needed in System Settings before this app can launch at login."));
  } else {
    note_->setText(detail_);
  }
  loginItems_->setVisible(!reason && approval);
  progress_->setVisible(updating);
  const auto& error = controller_->errorMessage().get();
  error_->setText(error ? QString::fromStdString(*error) : QString());
  error_->setVisible(error.has_value());
}

}  // namespace talvex
