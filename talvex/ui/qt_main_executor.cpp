#include "talvex/ui/qt_main_executor.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace talvex {

namespace {

// The longest single wait a QTimer takes; longer delays wait in steps.
constexpr std::chrono::milliseconds longestTimerStep{INT_MAX};

}  // namespace

// The tasks travel through a queue of the executor's own, under a lock the
// race detector sees, and each queued Qt call runs the oldest one: Qt hands
// a call to the main thread through a queue and reference counts compiled
// into libQt6Core, and drops it on whichever thread lets go last, the posting
// one too once the call has run. So a task, and what it holds (a capture's
// result, a recording), is made on the posting thread before it is queued
// and released on the main thread after it ran, never beside the call.
struct QtMainExecutor::Queue {
  std::mutex mutex;
  std::deque<Task> tasks;

  void runOldest() {
    Task task;
    {
      std::lock_guard lock(mutex);
      if (tasks.empty()) return;
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    if (task) task();
  }
};

QtMainExecutor::QtMainExecutor() : queue_(std::make_unique<Queue>()), context_(std::make_unique<QObject>()) {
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
  {
    std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
  }
  QMetaObject::invokeMethod(
      context_.get(), [queue = queue_.get()] { queue->runOldest(); }, Qt::QueuedConnection);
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
