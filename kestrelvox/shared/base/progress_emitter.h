#pragma once

#include <exception>
#include <mutex>
#include <vector>

#include "kestrelvox/shared/base/async_stream.h"

// A long transcription's progress as streams of fractions from 0 to 1.
namespace kestrelvox {

// One emitter serves one session at a time. A session starts when somebody
// asks for a stream, receives progress reports while active, and ends with
// completion (last value 1.0) or an error.
//
// A stream has exactly one consumer, so handing one stream to several
// callers would split the values between them. Every call of ensureSession() returns a
// stream of its own (fan-out): each subscriber gets every value reported while
// it is subscribed, and sees the session end.
//   - The first subscriber of a session receives 0.0 at once. A later subscriber of the same session receives the session's
//     latest value at once (0.0 when nothing was reported yet), then every
//     value reported after it.
//   - For a single caller: 0.0
//     first, reports clamped to [0, 1] in order without filtering, 1.0 and a
//     normal end on finishSession(), the error (without 1.0) on failSession().
//   - A subscriber that cancels its stream is dropped from the session.
// A report that is not a number (NaN) is ignored, so every value delivered
// lies in [0, 1].
//
// All operations are thread-safe and serialised by one mutex, so a report
// never interleaves with the finishing of the same session. Streams are
// finished outside that mutex, so termination handlers may call back in.
// Destroying the emitter ends any open streams normally (without 1.0), so no
// consumer waits forever.
class ProgressEmitter {
 public:
  ProgressEmitter() = default;
  ~ProgressEmitter();
  ProgressEmitter(const ProgressEmitter&) = delete;
  ProgressEmitter& operator=(const ProgressEmitter&) = delete;

  // A new stream of the current session, starting a session first when there
  // is none. Buffers are unbounded: no value is ever dropped.
  AsyncStream<double> ensureSession();

  // While a session is active, passes the value clamped to [0, 1] to every
  // subscriber; otherwise the report is lost.
  void report(double progress);

  // When a session is active: yields 1.0, ends every stream normally and
  // clears the session. Otherwise does nothing.
  void finishSession();

  // Ends every stream of the session with `error` and clears the session.
  void failSession(std::exception_ptr error);

  // True from the start of a session until it is finished or failed.
  bool isActive() const;

 private:
  // Called with the mutex held.
  void yieldToAll(double value);

  mutable std::mutex mutex_;
  bool isActive_ = false;
  double latest_ = 0.0;
  std::vector<AsyncStream<double>> subscribers_;
};

}  // namespace kestrelvox
