#include "kestrelvox/shared/base/progress_emitter.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kestrelvox {

ProgressEmitter::~ProgressEmitter() {
  std::vector<AsyncStream<double>> open;
  {
    std::lock_guard lock(mutex_);
    open = std::exchange(subscribers_, {});
    isActive_ = false;
  }
  for (const auto& stream : open) stream.finish();
}

AsyncStream<double> ProgressEmitter::ensureSession() {
  std::lock_guard lock(mutex_);
  if (!isActive_) {
    isActive_ = true;
    latest_ = 0.0;
  }
  AsyncStream<double> stream;
  stream.yield(latest_);
  subscribers_.push_back(stream);
  return stream;
}

void ProgressEmitter::report(double progress) {
  if (std::isnan(progress)) return;
  std::lock_guard lock(mutex_);
  if (!isActive_) return;
  yieldToAll(std::clamp(progress, 0.0, 1.0));
}

void ProgressEmitter::finishSession() {
  std::vector<AsyncStream<double>> ending;
  {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    yieldToAll(1.0);
    ending = std::exchange(subscribers_, {});
    isActive_ = false;
    latest_ = 0.0;
  }
  for (const auto& stream : ending) stream.finish();
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::vector<AsyncStream<double>> ending;
  {
    std::lock_guard lock(mutex_);
    ending = std::exchange(subscribers_, {});
    isActive_ = false;
    latest_ = 0.0;
  }
  for (const auto& stream : ending) stream.finish(error);
}

bool ProgressEmitter::isActive() const {
  std::lock_guard lock(mutex_);
  return isActive_;
}

void ProgressEmitter::yieldToAll(double value) {
  latest_ = value;
  // A stream whose consumer cancelled refuses the value: drop it.
  std::erase_if(subscribers_, [value](const AsyncStream<double>& stream) { return !stream.yield(value); });
}

}  // namespace kestrelvox
