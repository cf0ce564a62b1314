#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace talvex {

// One thread that runs the tasks posted to it one after the other, in the
// order posted: for work that must stay off the main thread and also on one
// thread of its own (a library that is not thread-safe, a client that must
// see its calls in order). Destruction ends the thread after the task it is
// running; tasks still queued are dropped without running.
class SerialWorker {
 public:
  using Task = std::function<void()>;

  SerialWorker() : thread_([this](std::stop_token stop) { run(stop); }) {}
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Callable from any thread.
  void post(Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  bool onWorkerThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (ready_.wait(lock, stop, [this] { return !tasks_.empty(); })) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // its captures go outside the lock too
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<Task> tasks_;
  std::jthread thread_;  // last: joined before the queue goes
};

}  // namespace talvex
