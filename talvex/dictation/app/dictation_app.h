#pragma once

#include <QMainWindow>
#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "talvex/core/published.h"

class QAction;
class QMenu;

namespace platform::desktop {
class AccessibilityBackend;
}
namespace platform::sys {
class Bundle;
}

// The application itself: the main window, the settings window, the menus,
// the tray and the delegate that guards quitting.
namespace talvex {

class AppUpdates;
class AppearanceSetting;
class DictationView;
class MainExecutor;
class CheckForAppUpdates;
class DictationModel;
class DictationTray;
class DockPresenceQt;
class TalvexSignals;

// Busy for the updater and the quit commands: the model is gone, its history
// is still loading, or a dictation is under way.
bool dictationBusy(const std::weak_ptr<DictationModel>& model);

// The About box's text: the name, then the bundle's version and build
// number ("unknown" for one it does not have).
std::string aboutText(const platform::sys::Bundle& bundle);

// Decides whether the application may end and ends the model with it. It
// holds the model from the model's creation, so a dictation started by a
// hot key before the window ever appeared is guarded too.
class DictationDelegate final : public QObject {
 public:
  // `alert` shows the refusal and returns once it is dismissed (a modal
  // message box by default).
  explicit DictationDelegate(std::shared_ptr<DictationModel> model, QObject* parent = nullptr);

  std::weak_ptr<DictationModel> model;
  std::function<void()> alert;
  // Starts the dock presence (the shared controller's start by default).
  std::function<void()> startDockPresence;
  // Ends the event loop (QCoreApplication::quit by default).
  std::function<void()> quit;

  // Once the event loop runs.
  void applicationDidFinishLaunching();
  // False (after the alert) while the model is busy.
  bool applicationShouldTerminate();
  // Every termination request: the busy check, then the end of the loop.
  void requestTermination();
  // The application is about to quit.
  void applicationWillTerminate();
};

// The "Talvex Dictation" window; its content is the DictationView.
class DictationMainWindow final : public QMainWindow {
 public:
  explicit DictationMainWindow(QWidget* parent = nullptr);
  std::function<void()> onShow;
  // Returns whether the window may close.
  std::function<bool()> onClose;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
};

struct DictationAppServices {
  std::shared_ptr<DictationModel> model;
  std::shared_ptr<AppUpdates> updates;
  TalvexSignals& telemetry;
  AppearanceSetting& appearance;
  // Whether the desktop shows tray icons (QSystemTrayIcon's answer by
  // default).
  std::function<bool()> systemTrayAvailable;
  // The background quit question (BackgroundQuitConfirmation by default,
  // terminating through the delegate).
  std::function<void(std::string_view appName, bool busy)> requestQuit;
  // Brings the application forward before a window shows (the dock
  // presence's prepareToShow by default).
  std::function<void()> prepareToShow;
  // Runs the main window's watches (QtMainExecutor::shared() when null).
  MainExecutor* executor = nullptr;
  // The accessibility-trust query and the request for the permission (the
  // desktop's accessibility bus by default).
  std::function<bool()> accessibilityTrusted;
  std::function<void()> requestAccessibility;
  // Replaces the process with an installed build; returns only by throwing
  // (relaunchExecutable by default).
  std::function<void(const std::filesystem::path& executable)> exec;
  // Whether the application shows itself as a regular one or only through
  // its tray (DockPresenceQt::shared() when null); must outlive the app.
  DockPresenceQt* dockPresence = nullptr;
  // The run was started by the command line a desktop's shortcut runs: that
  // command reaches it, so with no window and no tray it runs on.
  bool reachableByCommand = false;
};

class DictationApp final : public QObject {
 public:
  static constexpr const char* kAppName = "Talvex Dictation";

  explicit DictationApp(DictationAppServices services, QObject* parent = nullptr);
  ~DictationApp() override;

  DictationDelegate& delegate() { return *delegate_; }
  DictationMainWindow& mainWindow() { return *mainWindow_; }
  DictationView& view() { return *view_; }
  DictationTray* tray() const { return tray_.get(); }
  QWidget* settingsWindow() const { return settingsWindow_.get(); }
  QAction* quitAction() const { return quit_; }
  QAction* settingsAction() const { return settings_; }
  QMenu* applicationMenu() const { return applicationMenu_; }
  QMenu* helpMenu() const { return helpMenu_; }
  // How often the window's show actions ran.
  int appearances() const { return appearances_; }

  // prepareToShow, then show, raise and activate the main window, restored
  // when it was minimized.
  void showMainWindow();
  void showSettings();
  // The quit command of the menus.
  void requestQuit();
  // Whether the tray keeps the application running with no window.
  bool hasTray() const;
  // Starts an installed build in place of this run: ends the run as quitting
  // does (the model's shutdown, the telemetry session's end), then execs
  // `executable`. When the exec fails the run goes on as before and the
  // error is rethrown for the updater to show. Main thread only; the updater
  // calls it once the application was found idle.
  void relaunch(const std::filesystem::path& executable);

 private:
  void didAppear();
  bool mayClose();
  // No window of the application is left on screen.
  void becameAccessory();

  DictationAppServices services_;
  std::unique_ptr<DictationDelegate> delegate_;
  std::unique_ptr<platform::desktop::AccessibilityBackend> accessibility_;
  std::unique_ptr<DictationMainWindow> mainWindow_;
  DictationView* view_ = nullptr;
  std::unique_ptr<QWidget> settingsWindow_;
  std::unique_ptr<DictationTray> tray_;
  CheckForAppUpdates* updateCommands_ = nullptr;
  QMenu* applicationMenu_ = nullptr;
  QMenu* helpMenu_ = nullptr;
  QAction* settings_ = nullptr;
  QAction* quit_ = nullptr;
  int appearances_ = 0;
};

}  // namespace talvex
