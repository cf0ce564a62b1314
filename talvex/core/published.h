#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Observable state of the view-models: a value whose observers are told of
// each change. Used on the main thread only; not thread-safe.
namespace talvex {

// Keeps an observation alive: destroying or cancelling it stops further
// calls. It may outlive what it observes.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  void cancel() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

template <class T>
class Published {
 public:
  using Observer = std::function<void(const T&)>;

  Published()
    requires std::default_initializable<T>
      : state_(std::make_shared<State>(T{})) {}
  explicit Published(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return state_->value; }

  // Stores `value` and tells the observers, in the order they subscribed. A
  // value equal to the current one (for types that can be compared) is no
  // change and tells nobody. When an observer sets a newer value, the
  // remaining observers hear only the newer one, so no one is left holding a
  // stale value.
  void set(T value) {
    const std::shared_ptr<State> state = state_;  // an observer may destroy *this
    if constexpr (std::equality_comparable<T>) {
      if (state->value == value) return;
    }
    state->value = std::move(value);
    const std::uint64_t generation = ++state->generation;
    const auto observers = state->observers;
    for (const auto& entry : observers) {
      if (state->generation != generation) return;
      if (entry->active) entry->observer(state->value);
    }
  }

  // Observing changes nothing of the value, so read-only holders may observe.
  [[nodiscard]] Subscription observe(Observer observer) const {
    auto entry = std::make_shared<Entry>(Entry{std::move(observer), true});
    state_->observers.push_back(entry);
    return Subscription([weakState = std::weak_ptr<State>(state_), weakEntry = std::weak_ptr<Entry>(entry)] {
      const auto entry = weakEntry.lock();
      if (!entry) return;
      entry->active = false;
      if (const auto state = weakState.lock()) std::erase(state->observers, entry);
    });
  }

 private:
  struct Entry {
    Observer observer;
    bool active;
  };
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    T value;
    std::uint64_t generation = 0;
    std::vector<std::shared_ptr<Entry>> observers;
  };

  std::shared_ptr<State> state_;
};

}  // namespace talvex
