#include "talvex/ui/message_box_update_driver.h"

#include <QMessageBox>
#include <QPushButton>

#include "platform/sys/bundle.h"
#include "platform/sys/defaults_store.h"
#include "talvex/distribution/app_updates.h"
#include "talvex/ui/app_distribution_settings.h"
#include "talvex/ui/models/talvex_signals.h"
#include "talvex/ui/plain_label.h"
#include "talvex/ui/qt_main_executor.h"

namespace talvex {

namespace {

QString versionText(const UpdateItem& item) {
  const QString build = QString::fromStdString(item.version);
  if (item.shortVersion.empty() || item.shortVersion == item.version) return build;
  return QString::fromStdString(item.shortVersion) + QStringLiteral(" (") + build + QStringLiteral(")");
}

QMessageBox* messageBox(QMessageBox::Icon icon, const QString& text, const QString& informative) {
  auto* box = new QMessageBox(icon, QStringLiteral("Software Update"), text);
  box->setInformativeText(informative);
  showAsPlainText(*box);  // an error may quote an address or a server's words
  box->setAttribute(Qt::WA_DeleteOnClose);
  return box;
}

// Asks with two buttons; `reply` hears the choice exactly once.
void ask(QMessageBox::Icon icon, const QString& text, const QString& informative, const QString& installTitle,
         std::function<void(UpdateChoice)> reply) {
  auto* box = messageBox(icon, text, informative);
  QPushButton* install = box->addButton(installTitle, QMessageBox::AcceptRole);
  box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
  box->setDefaultButton(install);
  auto answered = std::make_shared<bool>(false);
  auto answer = [reply = std::move(reply), answered](UpdateChoice choice) {
    if (std::exchange(*answered, true)) return;
    reply(choice);
  };
  QObject::connect(box, &QMessageBox::finished, box, [box, install, answer] {
    answer(box->clickedButton() == install ? UpdateChoice::install : UpdateChoice::later);
  });
  QObject::connect(box, &QObject::destroyed, [answer] { answer(UpdateChoice::later); });
  box->open();
}

}  // namespace

void MessageBoxUpdateDriver::showUpdateFound(const UpdateItem& item, bool, std::function<void(UpdateChoice)> reply) {
  ask(QMessageBox::Information, QStringLiteral("A new version is available."),
      QStringLiteral("Version ") + versionText(item) + QStringLiteral(" can be downloaded and installed now."),
      QStringLiteral("Install Update"), std::move(reply));
}

void MessageBoxUpdateDriver::showUpToDate() {
  messageBox(QMessageBox::Information, QStringLiteral("You're up to date."),
             QStringLiteral("No newer version is available."))
      ->open();
}

void MessageBoxUpdateDriver::showReadyToInstall(const UpdateItem& item, std::function<void(UpdateChoice)> reply) {
  ask(QMessageBox::Information, QStringLiteral("An update is ready to install."),
      QStringLiteral("Version ") + versionText(item) +
          QStringLiteral(" has been downloaded. The app relaunches to install it."),
      QStringLiteral("Install and Relaunch"), std::move(reply));
}

void MessageBoxUpdateDriver::showUpdaterError(const UpdaterError& error) {
  messageBox(QMessageBox::Warning, QStringLiteral("The update could not be completed."),
             QString::fromUtf8(error.what()))
      ->open();
}

std::shared_ptr<AppUpdates> makeAppUpdates(std::function<void(const std::filesystem::path&)> relaunch) {
  const platform::sys::Bundle& bundle = platform::sys::Bundle::main();
  MainExecutor& executor = QtMainExecutor::shared();
  UpdaterConfiguration configuration = UpdaterConfiguration::fromBundle(bundle);
  configuration.relaunch = std::move(relaunch);
  auto updates = AppUpdates::make(executor, TalvexSignals::shared(), bundle,
                                  updaterEngineFactory(std::move(configuration), platform::sys::DefaultsStore::standard(),
                                                       std::make_shared<MessageBoxUpdateDriver>(), executor));
  installUpdateSettingsWindow(*updates);
  return updates;
}

}  // namespace talvex
