#include "platform/sys/operating_system_version.h"

#include <mutex>

namespace platform::sys {
namespace {

constexpr OperatingSystemVersion kLinuxVersion{26, 0, 0};

std::mutex& overrideMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<OperatingSystemVersion>& overridden() {
  static std::optional<OperatingSystemVersion> version;
  return version;
}

}  // namespace

OperatingSystemVersion operatingSystemVersion() {
  std::lock_guard lock(overrideMutex());
  return overridden().value_or(kLinuxVersion);
}

ScopedOperatingSystemVersion::ScopedOperatingSystemVersion(OperatingSystemVersion version) {
  std::lock_guard lock(overrideMutex());
  previous_ = overridden();
  overridden() = version;
}

ScopedOperatingSystemVersion::~ScopedOperatingSystemVersion() {
  std::lock_guard lock(overrideMutex());
  overridden() = previous_;
}

}  // namespace platform::sys
