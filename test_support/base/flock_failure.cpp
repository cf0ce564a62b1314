#include "test_support/base/flock_failure.h"

#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

namespace test_support {
namespace {

std::mutex flockTargetMutex;
std::string flockTarget;  // the file's canonical path while a failure is armed
std::atomic<int> injectedFlockError{0};
std::atomic<int> flockFailures{0};

// Whether `fd` is the open file the failure is armed for.
bool isFlockTarget(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t length = ::readlink(link, path, sizeof path);
  if (length <= 0) return false;
  std::lock_guard lock(flockTargetMutex);
  return std::string(path, static_cast<std::size_t>(length)) == flockTarget;
}

}  // namespace

FlockFailure::FlockFailure(const std::filesystem::path& file, int error) {
  std::lock_guard lock(flockTargetMutex);
  if (injectedFlockError != 0) throw std::logic_error("one flock failure at a time");
  flockTarget = std::filesystem::weakly_canonical(file).string();
  flockFailures = 0;
  injectedFlockError = error;
}

FlockFailure::~FlockFailure() {
  std::lock_guard lock(flockTargetMutex);
  injectedFlockError = 0;
  flockTarget.clear();
}

int FlockFailure::failures() const { return flockFailures; }

}  // namespace test_support

// Replaces the C library's flock for the whole test executable.
extern "C" int flock(int fd, int operation) noexcept {
  using Flock = int (*)(int, int);
  static const Flock system = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  const int error = test_support::injectedFlockError;
  if (error != 0 && (operation & LOCK_UN) == 0 && test_support::isFlockTarget(fd)) {
    ++test_support::flockFailures;
    errno = error;
    return -1;
  }
  return system(fd, operation);
}
