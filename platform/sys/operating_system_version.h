#pragma once

#include <compare>
#include <optional>

// The operating-system version that version-gated branches read.
//
// Linux has no version those gates could be compared against, so this layer
// reports one fixed, documented value: 26.0.0. Every branch gated on a newer
// system therefore takes its newer path, and whether a platform service
// exists is asked of that service, not of this number. The kernel's own text
// (HostFacts::osVersion) is what logs show; it plays no part here.
namespace platform::sys {

struct OperatingSystemVersion {
  int majorVersion = 0;
  int minorVersion = 0;
  int patchVersion = 0;

  auto operator<=>(const OperatingSystemVersion&) const = default;
};

// {26, 0, 0}, unless a ScopedOperatingSystemVersion holds another value.
// Callable from any thread.
OperatingSystemVersion operatingSystemVersion();

// For tests: operatingSystemVersion() returns `version` for the object's
// lifetime, in every thread; the value before it comes back when it ends.
// Scopes nest and must end in reverse order.
class ScopedOperatingSystemVersion {
 public:
  explicit ScopedOperatingSystemVersion(OperatingSystemVersion version);
  ~ScopedOperatingSystemVersion();
  ScopedOperatingSystemVersion(const ScopedOperatingSystemVersion&) = delete;
  ScopedOperatingSystemVersion& operator=(const ScopedOperatingSystemVersion&) = delete;

 private:
  std::optional<OperatingSystemVersion> previous_;
};

}  // namespace platform::sys
