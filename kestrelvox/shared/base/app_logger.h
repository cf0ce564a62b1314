#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The engine's one logger. Every component holds one made with its own
// category. Messages go to the system log (syslog); warnings and above are
// also written synchronously to standard error as one line:
//   [HH:mm:ss.SSS] [WARN] [Kestrelvox.<category>] <message>
namespace kestrelvox {

// The engine's empty namespace-marker type.
struct Kestrelvox {};

class AppLogger {
 public:
  enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

  // No level for values outside 0...5.
  static std::optional<Level> levelFromRaw(int raw);

  // The subsystem given to loggers made with `AppLogger(category)`. Read when
  // a logger is made; changing it does not touch existing loggers. Thread-safe.
  static std::string defaultSubsystem();
  static void setDefaultSubsystem(std::string subsystem);

  explicit AppLogger(std::string category);
  AppLogger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void debug(std::string_view message) const { log(Level::debug, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  void notice(std::string_view message) const { log(Level::notice, message); }
  void warning(std::string_view message) const { log(Level::warning, message); }
  void error(std::string_view message) const { log(Level::error, message); }
  void fault(std::string_view message) const { log(Level::fault, message); }

  // The word printed in the standard-error line ("DEBUG" ... "FAULT").
  static std::string_view levelWord(Level level);
  // The standard-error line for `now` (local time), ending in one line feed.
  static std::string consoleLine(Level level, std::string_view category, std::string_view message,
                                 std::chrono::system_clock::time_point now);

 private:
  void log(Level level, std::string_view message) const;
  static void logToConsoleSynchronously(Level level, std::string_view category, std::string_view message);

  std::string subsystem_;
  std::string category_;
};

}  // namespace kestrelvox
