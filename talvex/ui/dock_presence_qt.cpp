#include "talvex/ui/dock_presence_qt.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QApplicationStateChangeEvent>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include "talvex/ui/qt_main_executor.h"

namespace talvex {

namespace {

constexpr char idProperty[] = "talvexDockWindowId";

}  // namespace

class DockPresenceQt::Windows final : public DockWindowList {
 public:
  explicit Windows(DockPresenceQt& owner) : owner_(owner) {}

  std::vector<DockWindow> windows() const override {
    std::vector<DockWindow> list;
    for (QWidget* widget : QApplication::topLevelWidgets()) list.push_back(owner_.describe(widget));
    return list;
  }

  bool applicationHidden() const override { return QGuiApplication::applicationState() == Qt::ApplicationHidden; }

 private:
  DockPresenceQt& owner_;
};

DockPresenceQt::DockPresenceQt(MainExecutor& executor, QObject* parent)
    : QObject(parent),
      windows_(std::make_unique<Windows>(*this)),
      presence_(std::make_unique<DockPresence>(executor, *windows_)) {
  QCoreApplication::instance()->installEventFilter(this);
}

DockPresenceQt::~DockPresenceQt() {
  if (auto* application = QCoreApplication::instance()) application->removeEventFilter(this);
}

DockPresenceQt& DockPresenceQt::shared() {
  static QPointer<DockPresenceQt> instance;
  if (instance.isNull()) instance = new DockPresenceQt(QtMainExecutor::shared(), QCoreApplication::instance());
  return *instance;
}

void DockPresenceQt::registerEditorWindow(QWidget* window) {
  if (window != nullptr) presence_->registerEditorWindow(idFor(window->window()));
}

bool DockPresenceQt::isPanel(const QWidget* window) { return window->windowType() == Qt::Tool; }

bool DockPresenceQt::isTitled(const QWidget* window) {
  if (window->windowFlags().testFlag(Qt::FramelessWindowHint)) return false;
  switch (window->windowType()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Tool:
      return true;
    default:  // popups, tool tips, splash screens, desktop
      return false;
  }
}

DockWindow DockPresenceQt::describe(QWidget* window) {
  return DockWindow{
      .id = idFor(window),
      .panel = isPanel(window),
      .titled = isTitled(window),
      .visible = window->isVisible(),
      .minimized = window->isMinimized(),
  };
}

DockWindowId DockPresenceQt::idFor(QWidget* window) {
  // Numbers are never reused, so a new window at a released one's address
  // inherits nothing from it.
  const QVariant known = window->property(idProperty);
  if (known.isValid()) return known.value<DockWindowId>();
  const DockWindowId id = nextId_++;
  window->setProperty(idProperty, QVariant::fromValue(id));
  connect(window, &QObject::destroyed, this, [this, id] { presence_->windowReleased(id); });
  return id;
}

bool DockPresenceQt::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Close:
    case QEvent::WindowStateChange:
    case QEvent::Show:
    case QEvent::Hide:
      if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) presence_->windowChanged();
      break;
    case QEvent::WindowActivate:
      if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
        presence_->windowBecameKey(describe(static_cast<QWidget*>(watched)));
      }
      break;
    case QEvent::ApplicationStateChange:
      if (static_cast<QApplicationStateChangeEvent*>(event)->applicationState() != Qt::ApplicationHidden) {
        presence_->windowChanged();
      }
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace talvex
