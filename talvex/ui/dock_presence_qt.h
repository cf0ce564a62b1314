#pragma once

#include <QObject>
#include <memory>

#include "talvex/ui/models/dock_presence.h"

class QWidget;

namespace talvex {

// Feeds the dock presence decision from the application's top-level widgets:
// it lists them as windows and reports their events (close, minimize,
// restore, show, hide, activation as becoming key, the application shown
// again after being hidden). Main thread only.
class DockPresenceQt final : public QObject {
 public:
  explicit DockPresenceQt(MainExecutor& executor, QObject* parent = nullptr);
  ~DockPresenceQt() override;

  // The application's instance, on the Qt main executor; made on first use
  // and owned by the QApplication.
  static DockPresenceQt& shared();

  DockPresence& presence() { return *presence_; }

  void start() { presence_->start(); }
  void prepareToShow() { presence_->prepareToShow(); }
  void registerEditorWindow(QWidget* window);
  void didChooseBackground() { presence_->didChooseBackground(); }

  // A window with a title bar: an ordinary window or dialog that is not
  // frameless. A panel is a tool window.
  static bool isTitled(const QWidget* window);
  static bool isPanel(const QWidget* window);

  // The window as the decision sees it (numbered on first sight).
  DockWindow describe(QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Windows;

  DockWindowId idFor(QWidget* window);

  std::unique_ptr<Windows> windows_;
  std::unique_ptr<DockPresence> presence_;
  DockWindowId nextId_ = 1;
};

}  // namespace talvex
