#include "talvex/dictation/app/dictation_main.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_capture_access.h"
#include "platform/desktop/desktop_session.h"
#include "platform/desktop/portal_hot_key_service.h"
#include "platform/desktop/wayland_pasteboard.h"
#include "platform/desktop/x11_hot_key_service.h"
#include "platform/sys/bundle.h"
#include "platform/sys/defaults_store.h"
#include "talvex/core/library_location.h"
#include "talvex/dictation/app/dictation_app.h"
#include "talvex/dictation/app/qt_dictation_overlay.h"
#include "talvex/dictation/app/qt_pasteboard.h"
#include "talvex/dictation/app/single_instance.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/dictation/dictation_shortcut_preset.h"
#include "talvex/distribution/app_updates.h"
#include "talvex/distribution/updater_error.h"
#include "talvex/ui/message_box_update_driver.h"
#include "talvex/ui/models/appearance_setting.h"
#include "talvex/ui/models/microphone_controller.h"
#include "talvex/ui/models/pulse_audio_input_devices.h"
#include "talvex/ui/models/talvex_signals.h"
#include "talvex/ui/plain_label.h"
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

// The hot keys the session gives: X11 grabs, the portal's shortcuts, or none
// (an X11 service in a Wayland session says so, and the settings show the
// commands to bind).
std::shared_ptr<platform::desktop::HotKeyService> systemHotKeys(platform::desktop::HotKeyWay way) {
  if (way == platform::desktop::HotKeyWay::portal) {
    return std::make_shared<platform::desktop::PortalHotKeyService>(std::map<std::uint32_t, std::string>{
        {talvex::kDictationHotKeyID, "Start or stop a dictation"},
        {talvex::kTranslationHotKeyID, "Start or stop a dictation translated into the target language"}});
  }
  return std::make_shared<platform::desktop::X11HotKeyService>();
}

// The dictation model over this desktop: the session's hot keys, AT-SPI and
// its keystroke way for the focused field, the sound server for the
// microphone and its mute, the engine's recognizer, and the library in the
// application-support folder.
talvex::DictationModelServices systemServices(talvex::MainExecutor& executor, platform::desktop::Pasteboard& pasteboard,
                                              const platform::desktop::SessionOffer& offer) {
  talvex::DictationModelServices services(executor, pasteboard);
  services.defaults = &platform::sys::DefaultsStore::standard();
  services.microphoneState =
      talvex::MicrophoneController::make(executor, std::make_shared<talvex::PulseAudioInputDevices>());
  services.transcriber = talvex::DictationTranscriber::local();
  services.textProcessor = talvex::DictationTextProcessor::local();
  services.microphone = talvex::DictationRecorder::microphone(executor);
  services.hotKeys = systemHotKeys(platform::desktop::hotKeyWayFor(offer));
  services.openLibrary = [] {
    return talvex::Library(
        talvex::LibraryLocation::root(talvex::DictationModel::kLibraryFolder, platform::sys::Bundle::main()));
  };
  services.insertion = talvex::DictationInsertion::system(executor, pasteboard,
                                                          platform::desktop::keystrokeWayFor(offer), *services.defaults);
  services.captureAccess = std::make_shared<platform::audio::SystemAudioCaptureAccess>();
  services.makePlayer = talvex::DictationPlayer::open;
  services.makeOverlay = [](talvex::DictationModel& model) -> std::unique_ptr<talvex::DictationOverlay> {
    return std::make_unique<talvex::QtDictationOverlay>(model);
  };
  services.track = [](talvex::TalvexEvent event) { talvex::TalvexSignals::shared().track(event); };
  services.presentStartupFailure = [](const std::string& message) {
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(talvex::DictationApp::kAppName),
                    QString::fromStdString(message));
    talvex::showAsPlainText(box);  // the message names a folder
    box.exec();
  };
  services.exit = [](int status) { std::exit(status); };
  return services;
}

}  // namespace

namespace talvex {

std::string toggleCommand(const std::filesystem::path& executable, bool translation) {
  const std::string path = executable.string();
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._+-").find(c) != std::string_view::npos;
  });
  if (plain) return path + " " + std::string(translation ? kToggleTranslationSwitch : kToggleDictationSwitch);
  // In single quotes a shell takes everything literally but the quote
  // itself, which ends the quoting, is escaped and quoting resumes.
  std::string word = "'";
  for (const char c : path) {
    if (c == '\'') {
      word.append("'\\''");
    } else {
      word.push_back(c);
    }
  }
  word.push_back('\'');
  return word + " " + std::string(translation ? kToggleTranslationSwitch : kToggleDictationSwitch);
}

std::optional<InstanceRequest> commandLineRequest(int argc, char** argv) {
  std::optional<InstanceRequest> request;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == kToggleDictationSwitch) request = InstanceRequest::toggleDictation;
    if (argument == kToggleTranslationSwitch) request = InstanceRequest::toggleTranslation;
  }
  return request;
}

int runDictationApplication(int argc, char** argv) {
  const std::optional<InstanceRequest> command = commandLineRequest(argc, argv);

  // One copy per session, decided before the library is opened: a second
  // one would turn the first one's recording in progress into an
  // interrupted one. A copy that only passes a request on needs no window
  // system.
  const std::string instanceName = platform::sys::Bundle::main().identifier().value_or("talvex-dictation");
  const std::filesystem::path instanceFolder = SingleInstance::defaultFolder();
  std::unique_ptr<SingleInstance> instance;
  try {
    instance = SingleInstance::acquire(instanceFolder, instanceName);
    if (!instance) {
      QCoreApplication messenger(argc, argv);
      const InstanceRequest request = command.value_or(InstanceRequest::show);
      const std::optional<InstanceAnswer> answer = SingleInstance::askRunningCopy(instanceFolder, instanceName, request);
      if (request == InstanceRequest::show) {
        std::cerr << (answer ? "Talvex Dictation is already running; its window is shown.\n"
                             : "Talvex Dictation is already running.\n");
        return 0;
      }
      if (!answer) {
        std::cerr << "Talvex Dictation is running but did not answer; the dictation was not toggled.\n";
        return 1;
      }
      // What the toggle did; a command that changed nothing fails, so that
      // whoever runs it can tell.
      (answer->done ? std::cout : std::cerr) << (answer->message.empty() ? "Toggled." : answer->message) << '\n';
      return answer->done ? 0 : 1;
    }
  } catch (const std::exception& error) {
    // Better a second copy than none: the app runs without the guard.
    std::cerr << "[WARN] [talvex.instance] " << error.what() << '\n';
  }

  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName(QString::fromUtf8(DictationApp::kAppName));
  // The tray (or, without one, the main window's close) decides when the
  // application ends.
  QApplication::setQuitOnLastWindowClosed(false);
  installTerminationSignals();

  // What the session offers decides the hot keys, the keystrokes and the
  // clipboard: asked once, before anything uses them.
  const platform::desktop::SessionOffer offer = platform::desktop::probeSessionOffer();
  MainExecutor& executor = QtMainExecutor::shared();
  QtPasteboard qtPasteboard;
  // Qt's clipboard owns the selection only while a window of ours has the
  // focus, which a Wayland compositor checks.
  platform::desktop::WaylandPasteboard waylandPasteboard(qtPasteboard);
  platform::desktop::Pasteboard& pasteboard =
      offer.wayland ? static_cast<platform::desktop::Pasteboard&>(waylandPasteboard) : qtPasteboard;
  TalvexSignalsQt telemetryWindows(TalvexSignals::shared());

  const std::shared_ptr<DictationModel> model = DictationModel::make(systemServices(executor, pasteboard, offer));
  if (!model) return 1;
  // The updater relaunches through the application's own end of a run.
  talvex::DictationApp* running = nullptr;
  const std::shared_ptr<talvex::AppUpdates> updates =
      talvex::makeAppUpdates([&running](const std::filesystem::path& executable) {
        if (!running) {
          throw talvex::UpdaterError(talvex::UpdaterError::Code::relaunchFailed,
                                     "The updated app could not be started: the app is shutting down.");
        }
        running->relaunch(executable);
      });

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
        .exec = {},
        .dockPresence = nullptr,
        .reachableByCommand = command.has_value(),
    });
    running = &app;
    talvex::DictationDelegate& delegate = app.delegate();
    delegate.quit = [] { QCoreApplication::exit(0); };
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &app,
                     [&delegate] { delegate.applicationWillTerminate(); });
    QTimer::singleShot(0, &app, [&delegate] { delegate.applicationDidFinishLaunching(); });
    if (instance) {
      instance->listen([&app, &model](InstanceRequest request, const SingleInstance::Reply& reply) {
        if (request == InstanceRequest::show) {
          app.showMainWindow();
          return reply({});
        }
        model->toggleFromCommand(request == InstanceRequest::toggleTranslation, [reply](const CommandOutcome& outcome) {
          reply({.done = outcome.changed, .message = outcome.message});
        });
      });
    }
    if (command) {
      // This copy is the command's: what the toggle did goes to its output.
      model->toggleFromCommand(*command == InstanceRequest::toggleTranslation, [](const CommandOutcome& outcome) {
        (outcome.changed ? std::cout : std::cerr) << outcome.message << std::endl;
      });
    } else {
      app.showMainWindow();
    }
    status = QApplication::exec();
    running = nullptr;
  }
  return status;
}

}  // namespace talvex
