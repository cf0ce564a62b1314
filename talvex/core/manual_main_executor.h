#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "talvex/core/main_executor.h"

namespace talvex {

// A main executor for tests: queued work runs only when the test asks, and
// time moves only when the test moves it. Posting is thread-safe; the run
// functions belong to the test's own thread.
class ManualMainExecutor final : public MainExecutor {
 public:
  void post(Task task) override;
  void postAfter(Duration delay, Task task) override;

  // One pass of the main queue: runs the work queued before this call, in
  // order; work queued meanwhile waits for the next pass. Returns the number
  // of tasks run.
  std::size_t runPass();
  // Runs passes until nothing is queued for the present moment (delayed work
  // waits for advance). Never returns while tasks keep queueing new work.
  std::size_t runUntilIdle();
  // Moves the clock forward by `duration`. Work queued for now runs first;
  // then the delayed tasks run at their own times, earliest first; tasks due
  // at the same moment run in one pass in posting order, followed by the
  // work they queued.
  void advance(Duration duration);

  // Time moved so far.
  Duration now() const;
  // Tasks queued for the present moment / waiting for their time.
  std::size_t queuedCount() const;
  std::size_t delayedCount() const;

 private:
  mutable std::mutex mutex_;
  Duration now_ = Duration::zero();
  std::deque<Task> queue_;
  std::uint64_t sequence_ = 0;
  std::map<std::pair<Duration, std::uint64_t>, Task> delayed_;
};

}  // namespace talvex
