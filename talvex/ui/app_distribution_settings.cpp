#include "talvex/ui/app_distribution_settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "talvex/distribution/app_updates.h"
#include "talvex/ui/control_focus.h"
#include "talvex/ui/launch_at_login_settings.h"
#include "talvex/ui/models/launch_at_login_controller.h"
#include "talvex/ui/models/talvex_signals.h"
#include "talvex/ui/models/xdg_autostart_login_items.h"
#include "talvex/ui/plain_label.h"
#include "talvex/ui/published_binding.h"
#include "talvex/ui/qt_main_executor.h"
#include "talvex/ui/support_settings_footer.h"
#include "talvex/ui/text_styles.h"
#include "talvex/ui/theme_colors.h"

namespace talvex {

namespace {

constexpr int kWidth = 520;
constexpr int kHeight = 540;
constexpr double kControlCornerRadius = 5;

QLabel* secondaryCaption(const QString& text, QWidget* parent) {
  QLabel* label = plainLabel(text, parent);
  label->setWordWrap(true);
  label->setFont(TextStyles::caption());
  TextStyles::secondary(label);
  return label;
}

}  // namespace

AppDistributionSettings::AppDistributionSettings(AppUpdates& updates, bool busy, QWidget* parent)
    : AppDistributionSettings(updates, busy, makeLaunchAtLoginController(QtMainExecutor::shared()),
                              TalvexSignals::shared(), parent) {}

AppDistributionSettings::AppDistributionSettings(AppUpdates& updates, bool busy,
                                                 std::shared_ptr<LaunchAtLoginController> launchAtLogin,
                                                 TalvexSignals& telemetry, QWidget* parent)
    : QWidget(parent), updates_(updates.weak_from_this()), state_(updates), busy_(busy) {
  setFixedSize(kWidth, kHeight);
  const QColor accent = AppTheme::controlAccent().resolve(this);
  QPalette tinted = palette();
  tinted.setColor(QPalette::Highlight, accent);
  setPalette(tinted);

  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(20, 20, 20, 20);
  form->setSpacing(14);

  launchAtLogin_ =
      new LaunchAtLoginSettings(QStringLiteral("Applies only to this app. Recording does not start automatically."),
                                std::move(launchAtLogin), this);
  form->addWidget(launchAtLogin_);

  auto* section = new QGroupBox(QStringLiteral("Updates"), this);
  auto* rows = new QVBoxLayout(section);
  rows->setSpacing(8);
  automaticChecks_ = new QCheckBox(QStringLiteral("Automatically check for updates"), section);
  automaticDownloads_ = new QCheckBox(QStringLiteral("Download updates automatically"), section);
  check_ = new QPushButton(QStringLiteral("Check for Updates\u2026"), section);
  message_ = secondaryCaption(QString(), section);
  closeSessions_ = new QPushButton(QStringLiteral("Close Sessions and Update\u2026"), section);
  workAction_ = new QPushButton(section);
  rows->addWidget(automaticChecks_);
  rows->addWidget(automaticDownloads_);
  rows->addWidget(check_, 0, Qt::AlignLeft);
  rows->addWidget(message_);
  rows->addWidget(closeSessions_, 0, Qt::AlignLeft);
  rows->addWidget(workAction_, 0, Qt::AlignLeft);
  rows->addWidget(secondaryCaption(QStringLiteral("Installation waits until active work finishes. You can "
                                                  "keep automatic checks off and update "
                                                  "manually."),
                                   section));
  for (QWidget* control :
       std::initializer_list<QWidget*>{automaticChecks_, automaticDownloads_, check_, closeSessions_, workAction_}) {
    talvexControlFocus(control, accent, kControlCornerRadius);
  }
  form->addWidget(section);

  auto* support = new QGroupBox(this);
  auto* supportRows = new QVBoxLayout(support);
  footer_ = new SupportSettingsFooter(telemetry, support);
  supportRows->addWidget(footer_);
  form->addWidget(support);
  form->addStretch(1);

  // The toggles show what the engine reports, not the click: the mirrored
  // value moves them once it arrives.
  const auto call = [weak = updates_](auto operation) {
    if (const auto updates = weak.lock()) operation(*updates);
  };
  connect(automaticChecks_, &QCheckBox::clicked, this, [this, call](bool on) {
    call([on](AppUpdates& updates) { updates.setAutomaticChecks(on); });
    apply();
  });
  connect(automaticDownloads_, &QCheckBox::clicked, this, [this, call](bool on) {
    call([on](AppUpdates& updates) { updates.setAutomaticDownloads(on); });
    apply();
  });
  connect(check_, &QPushButton::clicked, this, [call] { call([](AppUpdates& updates) { updates.check(); }); });
  connect(closeSessions_, &QPushButton::clicked, this,
          [call] { call([](AppUpdates& updates) { updates.closeSessionsAndInstallUpdate(); }); });
  connect(workAction_, &QPushButton::clicked, this,
          [call] { call([](AppUpdates& updates) { updates.resolvePendingWork(); }); });

  const auto redraw = [this](const auto&) { apply(); };
  bindPublished(updates.available(), this, redraw);
  bindPublished(updates.canCheck(), this, redraw);
  bindPublished(updates.automaticChecks(), this, redraw);
  bindPublished(updates.automaticDownloads(), this, redraw);
  bindPublished(updates.message(), this, redraw);
  bindPublished(updates.hasPendingInstallation(), this, redraw);
  bindPublished(updates.hooksRevision(), this, redraw);
}

void AppDistributionSettings::apply() {
  const AppUpdates& updates = state_;
  const bool available = updates.available().get();
  automaticChecks_->setChecked(updates.automaticChecks().get());
  automaticChecks_->setEnabled(available);
  automaticDownloads_->setChecked(updates.automaticDownloads().get());
  automaticDownloads_->setEnabled(available && updates.automaticChecks().get());
  check_->setEnabled(updates.canCheckNow());
  message_->setText(QString::fromStdString(updates.message().get()));
  closeSessions_->setVisible(updates.canCloseSessionsForUpdate());
  const auto title = updates.pendingWorkActionTitle();
  workAction_->setText(title ? QString::fromStdString(*title) : QString());
  workAction_->setVisible(title.has_value());
}

UpdateSettingsWindow::~UpdateSettingsWindow() { delete window_.data(); }

void UpdateSettingsWindow::show() {
  if (window_ == nullptr) {
    const auto updates = updates_.lock();
    if (!updates) return;
    auto* window =
        new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window->setWindowTitle(QStringLiteral("Update Settings"));
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new AppDistributionSettings(*updates, false, window));
    window->setFixedSize(kWidth, kHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame(QPoint(0, 0), window->size());
      frame.moveCenter(screen->availableGeometry().center());
      window->move(frame.topLeft());
    }
    window_ = window;
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

std::shared_ptr<UpdateSettingsWindow> installUpdateSettingsWindow(AppUpdates& updates) {
  auto window = std::make_shared<UpdateSettingsWindow>(updates.weak_from_this());
  updates.setPreferencesPresenter([window] { window->show(); });
  return window;
}

}  // namespace talvex
