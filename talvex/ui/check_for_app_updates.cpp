#include "talvex/ui/check_for_app_updates.h"

#include <QAction>

#include "talvex/distribution/app_updates.h"
#include "talvex/ui/published_binding.h"

namespace talvex {

namespace {

// Runs `operation` on the updates while they exist.
template <class Operation>
auto callOn(std::weak_ptr<AppUpdates> weak, Operation operation) {
  return [weak = std::move(weak), operation] {
    if (const auto updates = weak.lock()) operation(*updates);
  };
}

QAction* plainAction(const QString& title, QObject* parent) {
  auto* action = new QAction(title, parent);
  action->setShortcut(QKeySequence());
  action->setMenuRole(QAction::NoRole);
  return action;
}

}  // namespace

CheckForAppUpdates::CheckForAppUpdates(AppUpdates& updates, bool busy, QObject* parent)
    : QActionGroup(parent), updates_(updates.weak_from_this()), state_(updates), busy_(busy) {
  setExclusionPolicy(QActionGroup::ExclusionPolicy::None);
  check_ = plainAction(QStringLiteral("Check for Updates\u2026"), this);
  settings_ = plainAction(QStringLiteral("Update Settings\u2026"), this);
  closeSessions_ = plainAction(QStringLiteral("Close Sessions and Update\u2026"), this);
  work_ = plainAction(QString(), this);
  for (QAction* action : {check_, settings_, closeSessions_, work_}) addAction(action);

  connect(check_, &QAction::triggered, this, callOn(updates_, [](AppUpdates& u) { u.check(); }));
  connect(settings_, &QAction::triggered, this, callOn(updates_, [](AppUpdates& u) { u.showPreferences(); }));
  connect(closeSessions_, &QAction::triggered, this,
          callOn(updates_, [](AppUpdates& u) { u.closeSessionsAndInstallUpdate(); }));
  connect(work_, &QAction::triggered, this, callOn(updates_, [](AppUpdates& u) { u.resolvePendingWork(); }));

  const auto redraw = [this](const auto&) { apply(); };
  bindPublished(updates.available(), this, redraw);
  bindPublished(updates.canCheck(), this, redraw);
  bindPublished(updates.hasPendingInstallation(), this, redraw);
  bindPublished(updates.hooksRevision(), this, redraw);
}

void CheckForAppUpdates::apply() {
  const AppUpdates& updates = state_;
  check_->setEnabled(updates.canCheckNow());
  closeSessions_->setVisible(updates.canCloseSessionsForUpdate());
  const auto title = updates.pendingWorkActionTitle();
  work_->setText(title ? QString::fromStdString(*title) : QString());
  work_->setVisible(title.has_value());
}

namespace AppUpdatesMenuItems {

QAction* menuItem(AppUpdates& updates, QObject* parent) {
  auto* action = plainAction(QStringLiteral("Check for Updates\u2026"), parent);
  QObject::connect(action, &QAction::triggered, action,
                   callOn(updates.weak_from_this(), [](AppUpdates& u) { u.check(); }));
  const auto enable = [action, &updates](const auto&) { action->setEnabled(updates.canCheckNow()); };
  bindPublished(updates.available(), action, enable);
  bindPublished(updates.canCheck(), action, enable);
  return action;
}

QAction* preferencesMenuItem(AppUpdates& updates, QObject* parent) {
  auto* action = plainAction(QStringLiteral("Update Settings\u2026"), parent);
  QObject::connect(action, &QAction::triggered, action,
                   callOn(updates.weak_from_this(), [](AppUpdates& u) { u.showPreferences(); }));
  return action;
}

QAction* pendingWorkMenuItem(AppUpdates& updates, QObject* parent) {
  const auto& title = updates.workActionTitle();
  if (!title) return nullptr;
  auto* action = plainAction(QString::fromStdString(*title), parent);
  QObject::connect(action, &QAction::triggered, action,
                   callOn(updates.weak_from_this(), [](AppUpdates& u) { u.resolvePendingWork(); }));
  const auto apply = [action, &updates](const auto&) {
    action->setVisible(updates.hasPendingInstallation().get());
    action->setEnabled(updates.canResolvePendingWork());
  };
  bindPublished(updates.hasPendingInstallation(), action, apply);
  bindPublished(updates.hooksRevision(), action, apply);
  return action;
}

}  // namespace AppUpdatesMenuItems

}  // namespace talvex
