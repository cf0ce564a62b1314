#include "talvex/core/manual_main_executor.h"

namespace talvex {

namespace {

MainExecutor::Duration saturatingSum(MainExecutor::Duration base, MainExecutor::Duration delay) {
  if (delay <= MainExecutor::Duration::zero()) return base;
  if (base > MainExecutor::Duration::max() - delay) return MainExecutor::Duration::max();
  return base + delay;
}

}  // namespace

void ManualMainExecutor::post(Task task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
}

void ManualMainExecutor::postAfter(Duration delay, Task task) {
  std::lock_guard lock(mutex_);
  if (delay <= Duration::zero()) {
    queue_.push_back(std::move(task));
    return;
  }
  delayed_.emplace(std::pair(saturatingSum(now_, delay), sequence_++), std::move(task));
}

std::size_t ManualMainExecutor::runPass() {
  std::deque<Task> pass;
  {
    std::lock_guard lock(mutex_);
    pass.swap(queue_);
  }
  for (auto& task : pass) {
    if (task) task();
  }
  return pass.size();
}

std::size_t ManualMainExecutor::runUntilIdle() {
  std::size_t count = 0;
  while (queuedCount() > 0) count += runPass();
  return count;
}

void ManualMainExecutor::advance(Duration duration) {
  Duration target;
  {
    std::lock_guard lock(mutex_);
    target = saturatingSum(now_, duration);
  }
  for (;;) {
    runUntilIdle();
    std::lock_guard lock(mutex_);
    const auto next = delayed_.begin();
    if (next == delayed_.end() || next->first.first > target) break;
    // Everything due at one moment runs in one pass, as timers that expire
    // together do on a real main loop.
    now_ = next->first.first;
    while (!delayed_.empty() && delayed_.begin()->first.first == now_) {
      queue_.push_back(std::move(delayed_.begin()->second));
      delayed_.erase(delayed_.begin());
    }
  }
  std::lock_guard lock(mutex_);
  now_ = target;
}

MainExecutor::Duration ManualMainExecutor::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t ManualMainExecutor::queuedCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t ManualMainExecutor::delayedCount() const {
  std::lock_guard lock(mutex_);
  return delayed_.size();
}

}  // namespace talvex
