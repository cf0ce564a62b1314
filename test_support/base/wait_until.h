#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls `done` every `pause` until it holds; false when `limit` passed
// first. For what another thread or process brings about.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                      std::chrono::milliseconds pause = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace test_support
