#include "platform/net/repeating_timer.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace platform::net {

struct RepeatingTimer::Entry {
  std::chrono::steady_clock::duration period;
  std::function<void()> handler;
  bool cancelled = false;  // guarded by the queue mutex
};

namespace {

// The one thread that fires every timer.
class TimerQueue {
 public:
  static TimerQueue& shared() {
    static TimerQueue* queue = new TimerQueue();  // lives until exit; the thread is detached
    return *queue;
  }

  void schedule(std::shared_ptr<RepeatingTimer::Entry> entry, std::chrono::steady_clock::time_point when) {
    std::lock_guard lock(mutex_);
    pending_.emplace(when, std::move(entry));
    wake_.notify_all();
  }

  void cancel(const std::shared_ptr<RepeatingTimer::Entry>& entry) {
    std::unique_lock lock(mutex_);
    entry->cancelled = true;
    for (auto it = pending_.begin(); it != pending_.end();) {
      it = it->second == entry ? pending_.erase(it) : std::next(it);
    }
    if (running_ == entry && std::this_thread::get_id() != thread_id_) {
      idle_.wait(lock, [&] { return running_ != entry; });
    }
  }

 private:
  TimerQueue() {
    std::thread worker([this] { loop(); });
    thread_id_ = worker.get_id();
    worker.detach();
  }

  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (pending_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto when = pending_.begin()->first;
      if (std::chrono::steady_clock::now() < when) {
        wake_.wait_until(lock, when);
        continue;
      }
      auto entry = pending_.begin()->second;
      pending_.erase(pending_.begin());
      if (entry->cancelled) continue;
      running_ = entry;
      lock.unlock();
      entry->handler();
      lock.lock();
      running_.reset();
      idle_.notify_all();
      if (!entry->cancelled) pending_.emplace(when + entry->period, entry);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<RepeatingTimer::Entry>> pending_;
  std::shared_ptr<RepeatingTimer::Entry> running_;
  std::thread::id thread_id_;
};

}  // namespace

RepeatingTimer::RepeatingTimer(std::chrono::steady_clock::duration period, std::function<void()> handler)
    : entry_(std::make_shared<Entry>()) {
  entry_->period = std::max(period, std::chrono::steady_clock::duration(std::chrono::milliseconds(1)));
  entry_->handler = std::move(handler);
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::start() { TimerQueue::shared().schedule(entry_, std::chrono::steady_clock::now() + entry_->period); }

void RepeatingTimer::cancel() { TimerQueue::shared().cancel(entry_); }

}  // namespace platform::net
