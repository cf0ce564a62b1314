#include "talvex/ui/background_quit_confirmation.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "talvex/ui/dock_presence_qt.h"

namespace talvex::BackgroundQuitConfirmation {

Environment applicationEnvironment() {
  return Environment{
      .systemTrayAvailable = QSystemTrayIcon::isSystemTrayAvailable(),
      .terminate = [] { QCoreApplication::quit(); },
      .didChooseBackground = [] { DockPresenceQt::shared().didChooseBackground(); },
  };
}

void request(std::string_view appName, bool busy) { request(appName, busy, applicationEnvironment()); }

void request(std::string_view appName, bool busy, const Environment& environment) {
  QMessageBox alert;
  alert.setIcon(QMessageBox::Question);
  alert.setTextFormat(Qt::PlainText);  // the name as given, even with markup in it
  alert.setText(QStringLiteral("Keep ") + QString::fromUtf8(appName.data(), static_cast<qsizetype>(appName.size())) +
                QStringLiteral(" running?"));
  QString details = QStringLiteral(
      "Keep running in background closes the window. The tray icon and enabled shortcuts stay available.");
  if (busy) details += QStringLiteral(" Your current task will continue. Finish or cancel it before quitting the app.");
  alert.setInformativeText(details);

  // One role for all three keeps them in this order whatever the desktop's
  // button order.
  QPushButton* keep = alert.addButton(QStringLiteral("Keep running in background"), QMessageBox::ActionRole);
  QPushButton* quit = alert.addButton(QStringLiteral("Quit app"), QMessageBox::ActionRole);
  QPushButton* cancel = alert.addButton(QStringLiteral("Cancel"), QMessageBox::ActionRole);
  keep->setEnabled(environment.systemTrayAvailable);
  quit->setEnabled(!busy);
  alert.setEscapeButton(cancel);
  alert.setDefaultButton(keep->isEnabled() ? keep : cancel);

  QTimer::singleShot(0, &alert, [&alert] {
    alert.raise();
    alert.activateWindow();
  });
  alert.exec();

  QAbstractButton* chosen = alert.clickedButton();
  if (chosen == quit && quit->isEnabled()) {
    if (environment.terminate) environment.terminate();
  } else if (chosen == keep && keep->isEnabled()) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window != &alert && window->isVisible() && DockPresenceQt::isTitled(window) &&
          !DockPresenceQt::isPanel(window)) {
        window->hide();
      }
    }
    if (environment.didChooseBackground) environment.didChooseBackground();
  }
}

}  // namespace talvex::BackgroundQuitConfirmation
