#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform::net {

// Calls a handler every `period` on one background thread shared by all
// timers of the process (handlers therefore run one after another and must be
// short). The first call comes one period after `start`.
class RepeatingTimer {
 public:
  // A period below a millisecond counts as one millisecond.
  RepeatingTimer(std::chrono::steady_clock::duration period, std::function<void()> handler);
  // Stops the timer; waits for a running handler call to end unless called
  // from inside the handler.
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void start();
  // Idempotent; after it returns the handler is not called again.
  void cancel();

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace platform::net
