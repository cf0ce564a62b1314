// The dictation application's entry point.

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <memory>

#include "talvex/dictation/app/dictation_app.h"
#include "talvex/dictation/app/qt_dictation_overlay.h"
#include "talvex/dictation/app/qt_pasteboard.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/distribution/app_updates.h"
#include "talvex/ui/message_box_update_driver.h"
#include "talvex/ui/models/appearance_setting.h"
#include "talvex/ui/models/talvex_signals.h"
#include "talvex/ui/qt_main_executor.h"
#include "talvex/ui/talvex_signals_qt.h"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  // Nothing else is safe in a signal handler; the event loop does the rest.
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the application through its normal shutdown. A
// session ending cannot be refused, so they skip the busy check; a recording
// in progress stays on disk, recoverable.
void installTerminationSignals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
    std::perror("socketpair");
    return;
  }
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [notifier] {
    char byte = 0;
    [[maybe_unused]] const ssize_t got = ::read(signalPipe[0], &byte, 1);
    notifier->setEnabled(false);
    QCoreApplication::exit(0);
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName(QString::fromUtf8(talvex::DictationApp::kAppName));
  // The tray (or, without one, the main window's close) decides when the
  // application ends.
  QApplication::setQuitOnLastWindowClosed(false);
  installTerminationSignals();

  talvex::MainExecutor& executor = talvex::QtMainExecutor::shared();
  talvex::QtPasteboard pasteboard;
  talvex::TalvexSignalsQt telemetryWindows(talvex::TalvexSignals::shared());

  talvex::DictationModelServices services(executor, pasteboard);
  services.makeOverlay = [](talvex::DictationModel& model) -> std::unique_ptr<talvex::DictationOverlay> {
    return std::make_unique<talvex::QtDictationOverlay>(model);
  };
  services.presentStartupFailure = [](const std::string& message) {
    QMessageBox::critical(nullptr, QString::fromUtf8(talvex::DictationApp::kAppName), QString::fromStdString(message));
  };
  const std::shared_ptr<talvex::DictationModel> model = talvex::DictationModel::make(std::move(services));
  if (!model) return 1;
  const std::shared_ptr<talvex::AppUpdates> updates = talvex::makeAppUpdates();

  int status = 0;
  {
    talvex::DictationApp app({
        .model = model,
        .updates = updates,
        .telemetry = talvex::TalvexSignals::shared(),
        .appearance = talvex::AppearanceSetting::standard(),
        .systemTrayAvailable = {},
        .requestQuit = {},
        .prepareToShow = {},
        .executor = &executor,
        .accessibilityTrusted = {},
        .requestAccessibility = {},
    });
    talvex::DictationDelegate& delegate = app.delegate();
    delegate.quit = [] { QCoreApplication::exit(0); };
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &app,
                     [&delegate] { delegate.applicationWillTerminate(); });
    QTimer::singleShot(0, &app, [&delegate] { delegate.applicationDidFinishLaunching(); });
    app.showMainWindow();
    status = QApplication::exec();
  }
  return status;
}
