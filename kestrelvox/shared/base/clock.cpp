#include "kestrelvox/shared/base/clock.h"

#include "kestrelvox/shared/base/cancellation.h"

namespace kestrelvox {

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

void SystemClock::sleep(Duration duration, std::stop_token token) {
  checkCancellation(token);
  if (duration <= Duration::zero()) return;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, token, duration, [] { return false; });
  checkCancellation(token);
}

ManualClock::ManualClock(std::chrono::system_clock::time_point wallStart) : wallStart_(wallStart) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return TimePoint{} + elapsed_;
}

std::chrono::system_clock::time_point ManualClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

void ManualClock::sleep(Duration duration, std::stop_token token) {
  checkCancellation(token);
  if (duration <= Duration::zero()) return;
  std::lock_guard lock(mutex_);
  elapsed_ += duration;
  slept_ += duration;
}

void ManualClock::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  elapsed_ += duration;
}

Clock::Duration ManualClock::totalSlept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}

}  // namespace kestrelvox
