#pragma once

#include <QActionGroup>
#include <memory>

class QAction;

// The update commands of the application menu, and the single menu items
// for hosts that build their menus themselves.
namespace talvex {

class AppUpdates;

// "Check for Updates…", "Update Settings…" and, while an update is held,
// "Close Sessions and Update…" and the host's work action. Add `actions()`
// to a menu; hidden actions stay out of sight.
class CheckForAppUpdates final : public QActionGroup {
 public:
  CheckForAppUpdates(AppUpdates& updates, bool busy, QObject* parent = nullptr);

  // Kept with the commands; no command depends on it.
  bool busy() const { return busy_; }
  void setBusy(bool busy) { busy_ = busy; }

  QAction* checkAction() const { return check_; }
  QAction* settingsAction() const { return settings_; }
  QAction* closeSessionsAction() const { return closeSessions_; }
  QAction* workAction() const { return work_; }

 private:
  void apply();

  std::weak_ptr<AppUpdates> updates_;
  AppUpdates& state_;
  bool busy_;
  QAction* check_;
  QAction* settings_;
  QAction* closeSessions_;
  QAction* work_;
};

// Single items, each enabled exactly while its command can run. The items
// call `updates` only while it exists.
namespace AppUpdatesMenuItems {

// "Check for Updates…": enabled while updates are available and a check can
// start.
QAction* menuItem(AppUpdates& updates, QObject* parent = nullptr);
// "Update Settings…": always enabled.
QAction* preferencesMenuItem(AppUpdates& updates, QObject* parent = nullptr);
// Titled with the host's work action, or null while none is configured;
// hidden while no installation is pending.
QAction* pendingWorkMenuItem(AppUpdates& updates, QObject* parent = nullptr);

}  // namespace AppUpdatesMenuItems

}  // namespace talvex
