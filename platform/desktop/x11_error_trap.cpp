#include "platform/desktop/x11_error_trap.h"

#include <map>
#include <mutex>

namespace platform::desktop::x11 {

namespace {

struct Check {
  bool open = false;
  int firstError = 0;
};

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<Display*, Check>& registry() {
  static std::map<Display*, Check> displays;
  return displays;
}

XErrorHandler previousHandler = nullptr;

int onError(Display* display, XErrorEvent* error) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(registryMutex());
    const auto found = registry().find(display);
    if (found != registry().end()) {
      if (found->second.open && found->second.firstError == 0) found->second.firstError = error->error_code;
      return 0;
    }
    previous = previousHandler;
  }
  return previous != nullptr ? previous(display, error) : 0;
}

}  // namespace

void watch(Display* display) {
  std::lock_guard lock(registryMutex());
  static std::once_flag installed;
  std::call_once(installed, [] { previousHandler = XSetErrorHandler(&onError); });
  registry()[display] = Check{};
}

void forget(Display* display) {
  std::lock_guard lock(registryMutex());
  registry().erase(display);
}

void beginCheck(Display* display) {
  std::lock_guard lock(registryMutex());
  registry()[display] = Check{.open = true, .firstError = 0};
}

int endCheck(Display* display) {
  XSync(display, False);
  std::lock_guard lock(registryMutex());
  Check& check = registry()[display];
  const int error = check.firstError;
  check = Check{};
  return error;
}

}  // namespace platform::desktop::x11
