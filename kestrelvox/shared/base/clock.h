#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <stop_token>

// Time for timed logic (retries, watchdogs, throttled progress), injectable so
// tests run without real waiting.
//
// Production code takes a `Clock&` (default `Clock::system()`); tests pass a
// `ManualClock` whose time only moves when the test (or a sleeper call)
// advances it.
namespace kestrelvox {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time, for intervals.
  virtual TimePoint now() const = 0;
  // Wall-clock time, for dates that are stored or compared with the server's.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  // Waits `duration`, returning early with CancellationError when `token` is
  // stopped. A non-positive duration returns at once (after the check).
  virtual void sleep(Duration duration, std::stop_token token = {}) = 0;

  // The real clock, shared by the process.
  static Clock& system();
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::now();
  }
  void sleep(Duration duration, std::stop_token token = {}) override;
};

// A clock for tests: `sleep` advances the time at once instead of waiting and
// records the total slept.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wallStart =
                           std::chrono::system_clock::time_point{});
  TimePoint now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  void sleep(Duration duration, std::stop_token token = {}) override;
  void advance(Duration duration);
  Duration totalSlept() const;

 private:
  mutable std::mutex mutex_;
  Duration elapsed_{};
  Duration slept_{};
  std::chrono::system_clock::time_point wallStart_;
};

}  // namespace kestrelvox
