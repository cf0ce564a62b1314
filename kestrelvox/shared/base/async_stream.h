#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

// AsyncStream<T>: the engine's stand-in for an asynchronous sequence.
//
// Any number of producers call `yield` and, once, `finish` (optionally with an
// error). Exactly one consumer takes elements with `next()` or a range-for
// loop; a second consumer is refused with std::logic_error, because elements
// would otherwise be split between them unpredictably. `next()` blocks until an
// element arrives or the stream finishes, with no time-out; after the last
// element it returns std::nullopt, or rethrows the error the stream was
// finished with.
//
// The handle is cheap to copy and all copies share one stream. When the
// consumer is done early it calls `cancel()`: later `yield`s return false and
// the termination handler runs, so producers can stop their work.
namespace kestrelvox {

template <typename T>
class AsyncStream {
 public:
  AsyncStream() : state_(std::make_shared<State>()) {}

  // Appends an element. Returns false (and drops it) once the stream is
  // finished or cancelled.
  bool yield(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished) return false;
      state_->buffer.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  // Ends the stream. Elements already yielded are still delivered; `error`,
  // if any, is thrown to the consumer after them. Later calls do nothing.
  void finish(std::exception_ptr error = nullptr) const {
    std::function<void()> handler;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished) return;
      state_->finished = true;
      state_->error = std::move(error);
      handler = std::move(state_->onTermination);
    }
    state_->ready.notify_all();
    if (handler) handler();
  }

  // The consumer gives up: pending elements are dropped and producers see
  // `yield` return false.
  void cancel() const {
    std::function<void()> handler;
    {
      std::lock_guard lock(state_->mutex);
      state_->buffer.clear();
      state_->error = nullptr;
      if (!state_->finished) {
        state_->finished = true;
        handler = std::move(state_->onTermination);
      }
    }
    state_->ready.notify_all();
    if (handler) handler();
  }

  // Runs once when the stream is finished or cancelled (immediately if it
  // already was).
  void onTermination(std::function<void()> handler) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->finished) {
        state_->onTermination = std::move(handler);
        return;
      }
    }
    if (handler) handler();
  }

  bool isFinished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // Blocks for the next element. Only the stream's one consumer may call it.
  std::optional<T> next() const {
    std::unique_lock lock(state_->mutex);
    claimConsumer();
    state_->ready.wait(lock, [&] { return !state_->buffer.empty() || state_->finished; });
    if (!state_->buffer.empty()) {
      T value = std::move(state_->buffer.front());
      state_->buffer.pop_front();
      return value;
    }
    if (state_->error) {
      auto error = std::exchange(state_->error, nullptr);
      std::rethrow_exception(error);
    }
    return std::nullopt;
  }

  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(const AsyncStream* stream) : stream_(stream) { advance(); }
    T& operator*() { return *current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    bool operator==(std::default_sentinel_t) const { return !current_.has_value(); }

   private:
    void advance() { current_ = stream_->next(); }
    const AsyncStream* stream_ = nullptr;
    std::optional<T> current_;
  };

  iterator begin() const { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> buffer;
    bool finished = false;
    bool consumerClaimed = false;
    std::thread::id consumer;
    std::exception_ptr error;
    std::function<void()> onTermination;
  };

  // Called with the mutex held.
  void claimConsumer() const {
    const auto self = std::this_thread::get_id();
    if (!state_->consumerClaimed) {
      state_->consumerClaimed = true;
      state_->consumer = self;
    } else if (state_->consumer != self) {
      throw std::logic_error("AsyncStream has a single consumer; it is already being consumed");
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace kestrelvox
