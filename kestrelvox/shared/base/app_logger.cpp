#include "kestrelvox/shared/base/app_logger.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace kestrelvox {
namespace {

std::mutex& subsystemMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& subsystemValue() {
  static std::string value = "org.kestrelvox";
  return value;
}

int syslogPriority(AppLogger::Level level) {
  switch (level) {
    case AppLogger::Level::debug: return LOG_DEBUG;
    case AppLogger::Level::info: return LOG_INFO;
    case AppLogger::Level::notice: return LOG_NOTICE;
    // The system log has no warning type of its own here: warnings go out as errors.
    case AppLogger::Level::warning: return LOG_ERR;
    case AppLogger::Level::error: return LOG_ERR;
    case AppLogger::Level::fault: return LOG_CRIT;
  }
  return LOG_NOTICE;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRaw(int raw) {
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<Level>(raw);
}

std::string AppLogger::defaultSubsystem() {
  std::lock_guard lock(subsystemMutex());
  return subsystemValue();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
  std::lock_guard lock(subsystemMutex());
  subsystemValue() = std::move(subsystem);
}

AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystem(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

std::string_view AppLogger::levelWord(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::notice: return "NOTICE";
    case Level::warning: return "WARN";
    case Level::error: return "ERROR";
    case Level::fault: return "FAULT";
  }
  return "NOTICE";
}

std::string AppLogger::consoleLine(Level level, std::string_view category, std::string_view message,
                                   std::chrono::system_clock::time_point now) {
  const auto sinceEpoch = now.time_since_epoch();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch)));
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis < 0 ? millis + 1000 : millis));

  std::string line;
  line.reserve(40 + category.size() + message.size());
  line += '[';
  line += time;
  line += "] [";
  line += levelWord(level);
  line += "] [Kestrelvox.";
  line += category;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void AppLogger::log(Level level, std::string_view message) const {
  const int priority = syslogPriority(level);
  if ((setlogmask(0) & LOG_MASK(priority)) != 0) {
    syslog(priority, "[%s:%s] %.*s", subsystem_.c_str(), category_.c_str(), static_cast<int>(message.size()),
           message.data());
  }
  if (level == Level::warning || level == Level::error || level == Level::fault) {
    logToConsoleSynchronously(level, category_, message);
  }
}

void AppLogger::logToConsoleSynchronously(Level level, std::string_view category, std::string_view message) {
  const std::string line = consoleLine(level, category, message, std::chrono::system_clock::now());
  // One write call per line so that concurrent lines never interleave.
  ssize_t written;
  do {
    written = ::write(STDERR_FILENO, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    std::printf("Failed to write to stderr: %s\n", std::strerror(errno));
    std::fflush(stdout);
  }
}

}  // namespace kestrelvox
