#pragma once

#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <string>

namespace test_support {

// Everything the engine logger writes while `body` runs, info and debug
// included: syslog(3) also writes each system-log line to standard error
// while LOG_PERROR is set, as "<ident>: [<subsystem>:<category>] <message>",
// beside the logger's own "[time] [LEVEL] [Kestrelvox.<category>] <message>"
// lines for warnings and above. Not for tests that log from several
// processes or change the syslog identity themselves.
inline std::string captureLog(const std::function<void()>& body) {
  openlog("kestrelvox-test", LOG_PERROR, LOG_USER);
  const int mask = setlogmask(LOG_UPTO(LOG_DEBUG));
  const auto restore = [mask] {
    setlogmask(mask);
    closelog();
    openlog(nullptr, 0, LOG_USER);
  };
  testing::internal::CaptureStderr();
  try {
    body();
  } catch (...) {
    testing::internal::GetCapturedStderr();
    restore();
    throw;
  }
  std::string output = testing::internal::GetCapturedStderr();
  restore();
  return output;
}

// Whether `log` (from captureLog) holds a line of the engine logger at
// warning level or above that contains `message`.
inline bool loggedAtWarningOrAbove(const std::string& log, const std::string& message) {
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    const bool warning = line.find("] [WARN] [") != std::string::npos ||
                         line.find("] [ERROR] [") != std::string::npos || line.find("] [FAULT] [") != std::string::npos;
    if (warning && line.find(message) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace test_support
