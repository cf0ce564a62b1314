#pragma once

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <functional>

// The process's one connection to the sound server through the PulseAudio
// protocol (PulseAudio itself, or PipeWire's pulse server).
namespace platform::audio {

// A threaded main loop that runs for the whole process, and a context that
// connects on demand to the server PULSE_SERVER names (or the default one);
// it never starts a server. A lost connection is made again by the next
// request. Everything that touches the context or objects made from it holds
// the loop's lock (`lock`/`unlock`, so std::lock_guard serves). Callbacks run
// on the loop's thread with the lock held: they record their result and call
// `signal`, and never wait. Never call the waiting functions from a callback.
class PulseMainLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // The time limit of the synchronous helpers unless a caller gives its own:
  // a local server answers in well under a millisecond, so this only bounds
  // how long a hung server can stall the caller.
  static constexpr Clock::duration defaultTimeLimit = std::chrono::seconds(1);

  static PulseMainLoop& shared();

  PulseMainLoop(const PulseMainLoop&) = delete;
  PulseMainLoop& operator=(const PulseMainLoop&) = delete;
  ~PulseMainLoop();

  void lock();
  void unlock();

  // With the lock held: the context once it is ready, connecting first when
  // there is none or the last one failed; null when the server cannot be
  // reached by `deadline`.
  pa_context* readyContext(Clock::time_point deadline);

  // With the lock held: starts a request with `start` on the ready context
  // and waits until `done()` holds, the request ends without it, the
  // connection drops or `deadline` passes. A request still running then is
  // cancelled, so its callback never runs later and may point at the caller's
  // stack. When the connection turns out to have been lost (a restarted
  // server), connects again and asks once more. Returns done().
  bool request(const std::function<pa_operation*(pa_context*)>& start, const std::function<bool()>& done,
               Clock::time_point deadline);

  // With the lock held: waits until `ready()` holds or `deadline` passes,
  // waking on every `signal`; for objects the caller made on the context,
  // whose callbacks call `signal`. Returns ready().
  bool waitUntil(const std::function<bool()>& ready, Clock::time_point deadline);

  // Wakes the waiting functions; for callbacks.
  void signal();

  // The loop itself, for objects the caller makes on the context (streams).
  pa_threaded_mainloop* mainLoop() const { return loop_; }

 private:
  PulseMainLoop();

  void dropContext();

  pa_threaded_mainloop* loop_ = nullptr;
  bool running_ = false;
  pa_context* context_ = nullptr;
};

// Whole-call deadline from a time limit, saturating instead of overflowing.
PulseMainLoop::Clock::time_point pulseDeadline(PulseMainLoop::Clock::duration timeLimit);

}  // namespace platform::audio
