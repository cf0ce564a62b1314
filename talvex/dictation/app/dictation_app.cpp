#include "talvex/dictation/app/dictation_app.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include "platform/desktop/atspi_accessibility.h"
#include "platform/sys/bundle.h"
#include "talvex/dictation/app/dictation_tray.h"
#include "talvex/dictation/app/dictation_view.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/dictation/text_insertion.h"
#include "talvex/distribution/app_updates.h"
#include "talvex/distribution/executable_installer.h"
#include "talvex/ui/app_distribution_settings.h"
#include "talvex/ui/appearance.h"
#include "talvex/ui/background_quit_confirmation.h"
#include "talvex/ui/check_for_app_updates.h"
#include "talvex/ui/dock_presence_qt.h"
#include "talvex/ui/models/appearance_setting.h"
#include "talvex/ui/models/talvex_signals.h"
#include "talvex/ui/published_binding.h"
#include "talvex/ui/qt_main_executor.h"
#include "talvex/ui/ruvi_support.h"

namespace talvex {

bool dictationBusy(const std::weak_ptr<DictationModel>& model) {
  const std::shared_ptr<DictationModel> held = model.lock();
  return !held || held->loadingHistory().get() || held->phase() != DictationPhase::idle;
}

std::string aboutText(const platform::sys::Bundle& bundle) {
  return std::string(DictationApp::kAppName) + "\nVersion " +
         bundle.infoString("CFBundleShortVersionString").value_or("unknown") + " (build " +
         bundle.infoString("CFBundleVersion").value_or("unknown") + ")";
}

DictationDelegate::DictationDelegate(std::shared_ptr<DictationModel> model, QObject* parent)
    : QObject(parent),
      model(std::move(model)),
      alert([] {
        QMessageBox box;
        box.setIcon(QMessageBox::Warning);
        box.setText(QStringLiteral("Dictation is still running"));
        box.setInformativeText(QStringLiteral("Finish dictation or cancel processing before quitting."));
        box.addButton(QStringLiteral("Back"), QMessageBox::AcceptRole);
        box.exec();
      }),
      startDockPresence([] { DockPresenceQt::shared().start(); }),
      quit([] { QCoreApplication::quit(); }) {}

void DictationDelegate::applicationDidFinishLaunching() { startDockPresence(); }

bool DictationDelegate::applicationShouldTerminate() {
  const std::shared_ptr<DictationModel> held = model.lock();
  if (!held || held->idle()) return true;
  alert();
  return false;
}

void DictationDelegate::requestTermination() {
  if (applicationShouldTerminate()) quit();
}

void DictationDelegate::applicationWillTerminate() {
  if (const std::shared_ptr<DictationModel> held = model.lock()) held->shutdown();
}

DictationMainWindow::DictationMainWindow(QWidget* parent) : QMainWindow(parent) {}

void DictationMainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (onShow) onShow();
}

void DictationMainWindow::closeEvent(QCloseEvent* event) {
  if (!onClose || onClose()) {
    event->accept();
  } else {
    event->ignore();
  }
}

DictationApp::DictationApp(DictationAppServices services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      delegate_(std::make_unique<DictationDelegate>(services_.model)),
      mainWindow_(std::make_unique<DictationMainWindow>()) {
  if (!services_.systemTrayAvailable) services_.systemTrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  if (!services_.dockPresence) services_.dockPresence = &DockPresenceQt::shared();
  DockPresenceQt& presence = *services_.dockPresence;
  delegate_->startDockPresence = [&presence] { presence.start(); };
  if (!services_.prepareToShow) services_.prepareToShow = [&presence] { presence.prepareToShow(); };
  if (!services_.exec) services_.exec = relaunchExecutable;
  if (!services_.requestQuit) {
    services_.requestQuit = [this](std::string_view appName, bool busy) {
      BackgroundQuitConfirmation::request(
          appName, busy,
          BackgroundQuitConfirmation::Environment{
              .systemTrayAvailable = hasTray(),
              .terminate = [this] { delegate_->requestTermination(); },
              .didChooseBackground = [this] { services_.dockPresence->didChooseBackground(); },
          });
    };
  }

  DictationMainWindow& window = *mainWindow_;
  window.setObjectName(QStringLiteral("dictation"));
  window.setWindowTitle(QString::fromUtf8(kAppName));
  window.setLocale(QLocale(QStringLiteral("en")));
  window.resize(980, 690);
  if (!services_.accessibilityTrusted || !services_.requestAccessibility) {
    accessibility_ = std::make_unique<platform::desktop::AtspiAccessibility>();
    platform::desktop::AccessibilityBackend& accessibility = *accessibility_;
    if (!services_.accessibilityTrusted) {
      services_.accessibilityTrusted = [&accessibility] { return accessibility.trusted(); };
    }
    if (!services_.requestAccessibility) {
      services_.requestAccessibility = [&accessibility] { DictationPermissions::requestAccessibility(accessibility); };
    }
  }
  DictationViewServices viewServices(services_.executor ? *services_.executor : QtMainExecutor::shared());
  viewServices.accessibilityTrusted = services_.accessibilityTrusted;
  viewServices.requestAccessibility = services_.requestAccessibility;
  view_ = new DictationView(*services_.model, std::move(viewServices), &window);
  window.setCentralWidget(view_);
  followAppearance(&window, services_.appearance);
  window.onShow = [this] { didAppear(); };
  window.onClose = [this] { return mayClose(); };

  const std::weak_ptr<DictationModel> weakModel = services_.model;
  const auto busy = [weakModel] { return dictationBusy(weakModel); };

  applicationMenu_ = window.menuBar()->addMenu(QString::fromUtf8(kAppName));
  applicationMenu_->addAction(QStringLiteral("About Talvex Dictation"), &window, [this] {
    QMessageBox box(QMessageBox::Information, QStringLiteral("About Talvex Dictation"),
                    QString::fromStdString(aboutText(platform::sys::Bundle::main())), QMessageBox::Ok,
                    mainWindow_.get());
    box.setTextFormat(Qt::PlainText);
    box.exec();
  });
  updateCommands_ = new CheckForAppUpdates(*services_.updates, busy(), this);
  applicationMenu_->addActions(updateCommands_->actions());
  applicationMenu_->addSeparator();
  settings_ = applicationMenu_->addAction(QStringLiteral("Settings\u2026"), &window, [this] { showSettings(); });
  settings_->setShortcut(QKeySequence::Preferences);
  applicationMenu_->addSeparator();
  quit_ = applicationMenu_->addAction(QStringLiteral("Quit Talvex Dictation\u2026"), &window, [this] { requestQuit(); });
  quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  // The busy flag the update commands keep follows the model.
  const auto busyChanged = [this, busy](const auto&) { updateCommands_->setBusy(busy()); };
  bindPublished(services_.model->lifecycle(), updateCommands_, busyChanged);
  bindPublished(services_.model->loadingHistory(), updateCommands_, busyChanged);

  helpMenu_ = window.menuBar()->addMenu(QStringLiteral("Help"));
  RuviSupportCommands::addTo(helpMenu_, services_.telemetry);

  if (hasTray()) {
    tray_ = std::make_unique<DictationTray>(*services_.model, [this] { showMainWindow(); }, [this] { requestQuit(); });
    // A click on the icon brings back an application running in the
    // background; otherwise the icon only opens its menu.
    connect(&tray_->icon(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
      if (services_.dockPresence->presence().activationPolicy().get() == ActivationPolicy::accessory) showMainWindow();
    });
    tray_->icon().show();
  }
  bindPublished(services_.dockPresence->presence().activationPolicy(), this, [this](ActivationPolicy policy) {
    if (policy == ActivationPolicy::accessory) becameAccessory();
  });
}

DictationApp::~DictationApp() {
  tray_.reset();
  settingsWindow_.reset();
  mainWindow_.reset();
  accessibility_.reset();
}

bool DictationApp::hasTray() const { return services_.systemTrayAvailable(); }

void DictationApp::showMainWindow() {
  services_.prepareToShow();
  // show() and raise() leave a minimized window minimized.
  mainWindow_->setWindowState((mainWindow_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  mainWindow_->show();
  mainWindow_->raise();
  mainWindow_->activateWindow();
}

void DictationApp::showSettings() {
  if (!settingsWindow_) {
    auto window = std::make_unique<AppDistributionSettings>(*services_.updates,
                                                            dictationBusy(services_.model));
    window->setWindowTitle(QStringLiteral("Settings"));
    window->setLocale(QLocale(QStringLiteral("en")));
    settingsWindow_ = std::move(window);
  }
  services_.prepareToShow();
  settingsWindow_->show();
  settingsWindow_->raise();
  settingsWindow_->activateWindow();
}

void DictationApp::requestQuit() { services_.requestQuit(kAppName, dictationBusy(services_.model)); }

void DictationApp::didAppear() {
  ++appearances_;
  delegate_->model = services_.model;
  services_.telemetry.start();  // its work runs once per process
  const std::weak_ptr<DictationModel> weakModel = services_.model;
  services_.updates->start([weakModel] { return dictationBusy(weakModel); });
}

void DictationApp::relaunch(const std::filesystem::path& executable) {
  delegate_->applicationWillTerminate();
  services_.telemetry.applicationWillTerminate();
  try {
    services_.exec(executable);
  } catch (...) {
    // Still running: what the quit ended starts again.
    if (const std::shared_ptr<DictationModel> model = delegate_->model.lock()) model->resume();
    services_.telemetry.applicationDidNotTerminate();
    throw;
  }
}

bool DictationApp::mayClose() {
  // Without a tray nothing would be left to reach the application once its
  // windows are gone (see becameAccessory): a busy one keeps its window.
  return hasTray() || delegate_->applicationShouldTerminate();
}

void DictationApp::becameAccessory() {
  if (hasTray() || services_.reachableByCommand) return;
  // Nothing is left to reach the application: it ends, or, busy, comes back.
  if (delegate_->applicationShouldTerminate()) {
    delegate_->quit();
  } else {
    showMainWindow();
  }
}

}  // namespace talvex
