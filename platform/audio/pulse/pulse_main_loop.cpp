#include "platform/audio/pulse/pulse_main_loop.h"

#include <pulse/rtclock.h>

#include <cerrno>
#include <cstdint>

namespace platform::audio {

namespace {

using Clock = PulseMainLoop::Clock;

void wake(pa_context*, void* loop) { static_cast<PulseMainLoop*>(loop)->signal(); }
void wakeOnOperation(pa_operation*, void* loop) { static_cast<PulseMainLoop*>(loop)->signal(); }

struct DeadlineAlarm {
  PulseMainLoop* loop;
  bool rang = false;
};

void ring(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* alarm = static_cast<DeadlineAlarm*>(userdata);
  alarm->rang = true;
  alarm->loop->signal();
}

}  // namespace

Clock::time_point pulseDeadline(Clock::duration timeLimit) {
  const Clock::time_point now = Clock::now();
  if (timeLimit <= Clock::duration::zero()) return now;
  if (timeLimit > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeLimit;
}

PulseMainLoop& PulseMainLoop::shared() {
  static PulseMainLoop loop;
  return loop;
}

PulseMainLoop::PulseMainLoop() : loop_(pa_threaded_mainloop_new()) {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_set_name(loop_, "pulse-main-loop");
  running_ = pa_threaded_mainloop_start(loop_) >= 0;
}

PulseMainLoop::~PulseMainLoop() {
  if (loop_ == nullptr) return;
  if (running_) {
    lock();
    dropContext();
    unlock();
    pa_threaded_mainloop_stop(loop_);
  }
  pa_threaded_mainloop_free(loop_);
}

void PulseMainLoop::lock() {
  if (running_) pa_threaded_mainloop_lock(loop_);
}

void PulseMainLoop::unlock() {
  if (running_) pa_threaded_mainloop_unlock(loop_);
}

void PulseMainLoop::signal() { pa_threaded_mainloop_signal(loop_, 0); }

void PulseMainLoop::dropContext() {
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

bool PulseMainLoop::waitUntil(const std::function<bool()>& ready, Clock::time_point deadline) {
  if (ready()) return true;
  const Clock::time_point now = Clock::now();
  if (now >= deadline || context_ == nullptr) return false;

  // The loop's wait has no time limit of its own: an alarm on the loop wakes
  // it at the deadline.
  DeadlineAlarm alarm{this};
  pa_time_event* event = nullptr;
  if (deadline != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - now).count();
    event = pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(left), ring, &alarm);
    if (event == nullptr) return ready();
  }
  bool result = ready();
  while (!result && !alarm.rang && Clock::now() < deadline) {
    pa_threaded_mainloop_wait(loop_);
    result = ready();
  }
  if (event != nullptr) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    api->time_free(event);
  }
  return result;
}

pa_context* PulseMainLoop::readyContext(Clock::time_point deadline) {
  if (!running_) return nullptr;
  if (context_ != nullptr) {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return context_;
    if (!PA_CONTEXT_IS_GOOD(state)) dropContext();
  }
  if (context_ == nullptr) {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), program_invocation_short_name);
    if (context_ == nullptr) return nullptr;
    pa_context_set_state_callback(context_, wake, this);
    // A desktop without a sound server stays without one: no autospawn.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      dropContext();
      return nullptr;
    }
  }
  waitUntil(
      [this] {
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      deadline);
  if (pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
  // A server that has not answered by now is treated as gone: the next call
  // starts afresh (and follows a PULSE_SERVER that changed meanwhile).
  dropContext();
  return nullptr;
}

bool PulseMainLoop::request(const std::function<pa_operation*(pa_context*)>& start, const std::function<bool()>& done,
                            Clock::time_point deadline) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    pa_context* context = readyContext(deadline);
    if (context == nullptr) return false;
    pa_operation* operation = start(context);
    if (operation != nullptr) {
      pa_operation_set_state_callback(operation, wakeOnOperation, this);
      waitUntil(
          [&] {
            return done() || pa_operation_get_state(operation) != PA_OPERATION_RUNNING ||
                   !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
          },
          deadline);
      if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
      pa_operation_set_state_callback(operation, nullptr, nullptr);
      pa_operation_unref(operation);
      if (done()) return true;
    }
    // The server answered without the result, or time ran out: asking again
    // would not help. Only a lost connection is worth a second try.
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return false;
  }
  return false;
}

}  // namespace platform::audio
