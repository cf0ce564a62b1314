#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace test_support {

// What `body` writes to standard error (the engine logger's console lines).
inline std::string captureStderr(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

}  // namespace test_support
