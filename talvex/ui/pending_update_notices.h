#pragma once

#include <QWidget>
#include <memory>

class QLabel;
class QPushButton;

// Bars a host window shows above its content while a downloaded update waits
// for the host: one for a pending work action, one for open sessions. Each
// shows nothing while its case does not apply.
namespace talvex {

class AppUpdates;

class PendingUpdateNotice : public QWidget {
 public:
  // The bar with its icon, message and button; hidden while nothing is held.
  QWidget* bar() const { return bar_; }
  QLabel* messageLabel() const { return message_; }
  QPushButton* button() const { return button_; }

 protected:
  enum class Kind { work, terminal };
  PendingUpdateNotice(Kind kind, AppUpdates& updates, QWidget* parent);

 private:
  void apply();

  Kind kind_;
  std::weak_ptr<AppUpdates> updates_;
  AppUpdates& state_;
  QWidget* bar_;
  QLabel* message_;
  QPushButton* button_;
};

// While an update is held and the host configured a work action: the
// message and a button titled with the action.
class PendingWorkUpdateNotice final : public PendingUpdateNotice {
 public:
  explicit PendingWorkUpdateNotice(AppUpdates& updates, QWidget* parent = nullptr)
      : PendingUpdateNotice(Kind::work, updates, parent) {}
};

// While an update is held and the host configured a session-closure
// confirmation: the message and "Close Sessions and Update…".
class PendingTerminalUpdateNotice final : public PendingUpdateNotice {
 public:
  explicit PendingTerminalUpdateNotice(AppUpdates& updates, QWidget* parent = nullptr)
      : PendingUpdateNotice(Kind::terminal, updates, parent) {}
};

}  // namespace talvex
