#include "platform/sys/directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform::sys {
namespace {

std::filesystem::path fromEnvironment(const char* name, const char* fallbackBelowHome) {
  const char* value = std::getenv(name);
  // The XDG rules ignore relative paths.
  if (value != nullptr && value[0] == '/') return value;
  return homeDirectory() / fallbackBelowHome;
}

std::optional<std::filesystem::path> knownHomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] != '\0') {
    return entry->pw_dir;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path homeDirectory() { return knownHomeDirectory().value_or(temporaryDirectory()); }

std::optional<std::filesystem::path> dataHomeIfKnown() {
  if (const char* value = std::getenv("XDG_DATA_HOME"); value != nullptr && value[0] == '/') return value;
  if (auto home = knownHomeDirectory()) return *home / ".local/share";
  return std::nullopt;
}

std::filesystem::path dataHome() { return fromEnvironment("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path cacheHome() { return fromEnvironment("XDG_CACHE_HOME", ".cache"); }
std::filesystem::path configHome() { return fromEnvironment("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path temporaryDirectory() {
  std::error_code error;
  auto path = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : path;
}

}  // namespace platform::sys
