#pragma once

#include <map>
#include <string>

namespace talvex {

// The description of the running application sent with every telemetry
// message, fixed for the whole run.
struct AppSignalContext {
  std::string app;           // bundle identifier
  std::string release;       // marketing version "+" build number
  std::string os;            // system version as "major.minor.patch"
  std::string architecture;  // the build's processor architecture
  std::string memoryClass;   // "up_to_8GB", "up_to_16GB", "up_to_32GB" or "over_32GB"

  // Exactly "os", "architecture" and "memory_class".
  std::map<std::string, std::string> metadata() const {
    return {{"os", os}, {"architecture", architecture}, {"memory_class", memoryClass}};
  }

  bool operator==(const AppSignalContext&) const = default;
};

}  // namespace talvex
