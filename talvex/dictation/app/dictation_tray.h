#pragma once

#include <QMenu>
#include <QObject>
#include <functional>
#include <memory>
#include <vector>

#include "talvex/core/published.h"
#include "talvex/ui/audio_menu_bar_label.h"

class QAction;
class QSystemTrayIcon;

// The tray icon of the dictation application and its menu.
namespace talvex {

class DictationModel;

// Status, start/stop, translate, cancel, copy, recover, open and quit,
// recomputed whenever the model's state changes.
class DictationMenu final : public QMenu {
 public:
  // `showMainWindow` brings the main window forward; `requestQuit` asks the
  // background quit question.
  DictationMenu(DictationModel& model, std::function<void()> showMainWindow, std::function<void()> requestQuit,
                QWidget* parent = nullptr);

  QAction* statusItem() const { return status_; }
  QAction* dictateItem() const { return dictate_; }
  QAction* translateItem() const { return translate_; }
  QAction* cancelItem() const { return cancel_; }
  QAction* copyItem() const { return copy_; }
  QAction* recoverItem() const { return recover_; }
  QAction* openItem() const { return open_; }
  QAction* quitItem() const { return quit_; }

  void refresh();
  // How often the newest copyable result was looked for: once per change of
  // the history, however often the status changes.
  int copyableLookups() const { return copyableLookups_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void translate();
  void findCopyable();
  void paintColours();

  DictationModel& model_;
  std::function<void()> showMainWindow_;
  QAction* status_;
  QAction* dictate_;
  QAction* translate_;
  QAction* cancel_;
  QAction* copy_;
  QAction* recover_;
  QAction* open_;
  QAction* quit_;
  bool hasCopyable_ = false;
  int copyableLookups_ = 0;
  std::vector<Subscription> subscriptions_;
};

// The tray picture for the model's state: active unless idle, muted as the
// microphone controller reads it.
AudioMenuBarLabel dictationTrayLabel(const DictationModel& model);

// The tray icon with its label and menu, redrawn on every change.
class DictationTray final : public QObject {
 public:
  DictationTray(DictationModel& model, std::function<void()> showMainWindow, std::function<void()> requestQuit,
                QObject* parent = nullptr);
  ~DictationTray() override;

  QSystemTrayIcon& icon() { return *icon_; }
  DictationMenu& menu() { return *menu_; }
  const AudioMenuBarLabel& label() const { return label_; }

 private:
  void redraw();

  DictationModel& model_;
  std::unique_ptr<DictationMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  AudioMenuBarLabel label_{AudioMenuBarLabel::Product::dictation, false, false};
  std::vector<Subscription> subscriptions_;
};

}  // namespace talvex
