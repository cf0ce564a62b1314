#include "talvex/ui/qt_main_executor.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <climits>
#include <stdexcept>

namespace talvex {

namespace {

// The longest single wait a QTimer takes; longer delays wait in steps.
constexpr std::chrono::milliseconds longestTimerStep{INT_MAX};

}  // namespace

QtMainExecutor::QtMainExecutor() : context_(std::make_unique<QObject>()) {
  auto* application = QCoreApplication::instance();
  if (application == nullptr) throw std::logic_error("the main executor needs a QApplication");
  context_->moveToThread(application->thread());
}

QtMainExecutor::~QtMainExecutor() = default;

QtMainExecutor& QtMainExecutor::shared() {
  // Owned by the application object, so it goes before the event loop's
  // thread data does.
  static QPointer<QObject> holder;
  static QtMainExecutor* executor = nullptr;
  if (holder.isNull()) {
    struct Holder : QObject {
      QtMainExecutor executor;
    };
    auto* made = new Holder;
    made->setParent(QCoreApplication::instance());
    holder = made;
    executor = &made->executor;
  }
  return *executor;
}

void QtMainExecutor::post(Task task) {
  QMetaObject::invokeMethod(context_.get(), std::move(task), Qt::QueuedConnection);
}

void QtMainExecutor::postAfter(Duration delay, Task task) {
  // The timer is started on the main thread, whichever thread posts.
  post([this, delay, task = std::move(task)]() mutable {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Duration::zero()));
    if (wait > longestTimerStep) {
      QTimer::singleShot(longestTimerStep, Qt::PreciseTimer, context_.get(),
                         [this, rest = delay - longestTimerStep, task = std::move(task)]() mutable {
                           postAfter(rest, std::move(task));
                         });
      return;
    }
    QTimer::singleShot(wait, Qt::PreciseTimer, context_.get(), std::move(task));
  });
}

}  // namespace talvex
