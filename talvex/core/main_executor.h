#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

// The main actor: all user-interface state and the view-models live on one
// thread, and work reaches it through a MainExecutor. The application's
// executor posts to the GUI thread; tests drive a ManualMainExecutor by hand.
namespace talvex {

class MainTimer;

class MainExecutor {
 public:
  using Task = std::function<void()>;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~MainExecutor() = default;

  // Queues `task` to run on the main thread after the work queued before it.
  // Callable from any thread. Work still queued when the executor is
  // destroyed never runs.
  virtual void post(Task task) = 0;
  // Queues `task` to run on the main thread once `delay` has passed; a
  // negative delay counts as none. Callable from any thread.
  virtual void postAfter(Duration delay, Task task) = 0;

  // Runs `task` on the main thread every `interval`, the first time one
  // interval from now, until the returned timer is cancelled or destroyed.
  // Throws std::invalid_argument for an interval that is not positive.
  [[nodiscard]] MainTimer scheduleRepeating(Duration interval, Task task);
};

// A repeating timer of a MainExecutor. Cancelling it (or destroying it) stops
// every later run, also from inside its own task.
class MainTimer {
 public:
  MainTimer() = default;
  MainTimer(MainTimer&& other) noexcept;
  MainTimer& operator=(MainTimer&& other) noexcept;
  MainTimer(const MainTimer&) = delete;
  MainTimer& operator=(const MainTimer&) = delete;
  ~MainTimer();

  void cancel();
  bool active() const;

 private:
  friend class MainExecutor;
  explicit MainTimer(std::shared_ptr<std::atomic<bool>> cancelled);

  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace talvex
