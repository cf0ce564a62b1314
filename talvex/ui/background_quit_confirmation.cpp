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
  const QString name = QString::fromUtf8(appName.data(), static_cast<qsizetype>(appName.size()));
  // Without a tray nothing of the app would be left to bring it back: only
  // quitting is offered.
  const bool background = environment.systemTrayAvailable;
  QString details;
  if (background) {
    alert.setText(QStringLiteral("Keep ") + name + QStringLiteral(" running?"));
    details = QStringLiteral(
        "Keep running in background closes the window. The tray icon and enabled shortcuts stay available.");
  } else {
    alert.setText(QStringLiteral("Quit ") + name + QStringLiteral("?"));
    details = QStringLiteral("The shortcuts stop working until you start the app again.");
  }
  if (busy) details += QStringLiteral(" Your current task will continue. Finish or cancel it before quitting the app.");
  alert.setInformativeText(details);

  // One role for all three keeps them in this order whatever the desktop's
  // button order.
  QPushButton* keep =
      background ? alert.addButton(QStringLiteral("Keep running in background"), QMessageBox::ActionRole) : nullptr;
  QPushButton* quit = alert.addButton(QStringLiteral("Quit app"), QMessageBox::ActionRole);
  QPushButton* cancel = alert.addButton(QStringLiteral("Cancel"), QMessageBox::ActionRole);
  quit->setEnabled(!busy);
  alert.setEscapeButton(cancel);
  alert.setDefaultButton(keep != nullptr ? keep : cancel);

  QTimer::singleShot(0, &alert, [&alert] {
    alert.raise();
    alert.activateWindow();
  });
  alert.exec();

  QAbstractButton* chosen = alert.clickedButton();
  if (chosen == quit && quit->isEnabled()) {
    if (environment.terminate) environment.terminate();
  } else if (keep != nullptr && chosen == keep) {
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
