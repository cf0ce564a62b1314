#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ml/model_description.h"
#include "platform/ml/multi_array.h"

namespace platform::ml {

// The persistent tensors of a stateful model (for example key/value caches),
// kept between predictions. A State is a handle: copies share the tensors.
// Several models loaded from one multi-function bundle may share one State.
// A State must not be used by two predictions at once.
class State {
 public:
  // Zero-filled dense tensors for the given state descriptions (each must
  // carry a multi-array constraint with a fixed shape).
  static State make(const std::vector<FeatureDescription>& descriptions);

  std::set<std::string> names() const;
  bool contains(std::string_view name) const;
  // The tensor named `name`; writes through it change the state. Throws
  // MLError for an unknown name.
  MultiArray tensor(std::string_view name) const;
  // Calls `body` with the tensor named `name` and returns its result.
  template <class F>
  decltype(auto) withMultiArray(std::string_view name, F&& body) const {
    return std::forward<F>(body)(tensor(name));
  }

  friend bool operator==(const State& a, const State& b) noexcept { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  explicit State(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::ml
