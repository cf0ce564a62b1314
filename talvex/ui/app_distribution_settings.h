#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;

// The application's settings: launch at login, the update controls and the
// support footer; the same view fills the "Update Settings" window.
namespace talvex {

class AppUpdates;
class LaunchAtLoginController;
class LaunchAtLoginSettings;
class SupportSettingsFooter;
class TalvexSignals;

class AppDistributionSettings final : public QWidget {
 public:
  // The running application's launch-at-login controller and telemetry.
  AppDistributionSettings(AppUpdates& updates, bool busy, QWidget* parent = nullptr);
  AppDistributionSettings(AppUpdates& updates, bool busy, std::shared_ptr<LaunchAtLoginController> launchAtLogin,
                          TalvexSignals& telemetry, QWidget* parent = nullptr);

  // Kept with the view; no control depends on it.
  bool busy() const { return busy_; }
  void setBusy(bool busy) { busy_ = busy; }

  LaunchAtLoginSettings* launchAtLogin() const { return launchAtLogin_; }
  QCheckBox* automaticChecksToggle() const { return automaticChecks_; }
  QCheckBox* automaticDownloadsToggle() const { return automaticDownloads_; }
  QPushButton* checkButton() const { return check_; }
  QLabel* messageLabel() const { return message_; }
  QPushButton* closeSessionsButton() const { return closeSessions_; }
  QPushButton* workActionButton() const { return workAction_; }
  SupportSettingsFooter* footer() const { return footer_; }

 private:
  void apply();

  std::weak_ptr<AppUpdates> updates_;
  AppUpdates& state_;
  bool busy_;
  LaunchAtLoginSettings* launchAtLogin_;
  QCheckBox* automaticChecks_;
  QCheckBox* automaticDownloads_;
  QPushButton* check_;
  QLabel* message_;
  QPushButton* closeSessions_;
  QPushButton* workAction_;
  SupportSettingsFooter* footer_;
};

// The "Update Settings" window of one AppUpdates: made on first use, then
// shown again. Install it with `installUpdateSettingsWindow`.
class UpdateSettingsWindow {
 public:
  explicit UpdateSettingsWindow(std::weak_ptr<AppUpdates> updates) : updates_(std::move(updates)) {}
  ~UpdateSettingsWindow();
  UpdateSettingsWindow(const UpdateSettingsWindow&) = delete;
  UpdateSettingsWindow& operator=(const UpdateSettingsWindow&) = delete;

  // Makes the window when needed, brings it to the front and activates it.
  void show();
  // The window once made, else null.
  QWidget* window() const { return window_; }

 private:
  std::weak_ptr<AppUpdates> updates_;
  QPointer<QWidget> window_;
};

// Makes `updates.showPreferences()` show its window; returns the window's
// keeper, which `updates` holds from now on.
std::shared_ptr<UpdateSettingsWindow> installUpdateSettingsWindow(AppUpdates& updates);

}  // namespace talvex
