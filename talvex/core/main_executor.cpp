#include "talvex/core/main_executor.h"

#include <stdexcept>
#include <utility>

namespace talvex {

namespace {

// One run of a repeating timer; it queues the next run itself, so a timer
// never has more than one run pending and a slow task delays the next one
// instead of piling runs up.
struct RepeatingRun {
  MainExecutor* executor;
  MainExecutor::Duration interval;
  std::shared_ptr<MainExecutor::Task> task;
  std::shared_ptr<std::atomic<bool>> cancelled;

  void operator()() const {
    if (cancelled->load()) return;
    (*task)();
    if (cancelled->load()) return;
    executor->postAfter(interval, *this);
  }
};

}  // namespace

MainTimer MainExecutor::scheduleRepeating(Duration interval, Task task) {
  if (interval <= Duration::zero()) throw std::invalid_argument("a repeating timer needs a positive interval");
  if (!task) throw std::invalid_argument("a repeating timer needs a task");
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  postAfter(interval, RepeatingRun{this, interval, std::make_shared<Task>(std::move(task)), cancelled});
  return MainTimer(std::move(cancelled));
}

MainTimer::MainTimer(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}

MainTimer::MainTimer(MainTimer&& other) noexcept : cancelled_(std::move(other.cancelled_)) {}

MainTimer& MainTimer::operator=(MainTimer&& other) noexcept {
  if (this != &other) {
    cancel();
    cancelled_ = std::move(other.cancelled_);
  }
  return *this;
}

MainTimer::~MainTimer() { cancel(); }

void MainTimer::cancel() {
  if (cancelled_) cancelled_->store(true);
  cancelled_.reset();
}

bool MainTimer::active() const { return cancelled_ != nullptr; }

}  // namespace talvex
