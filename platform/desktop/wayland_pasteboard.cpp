#include "platform/desktop/wayland_pasteboard.h"

#include <chrono>

#include "platform/sys/process.h"

namespace platform::desktop {

namespace {

// wl-copy returns once its background copy owns the selection.
constexpr auto kCopyTimeLimit = std::chrono::seconds(3);

}  // namespace

WaylandPasteboard::WaylandPasteboard(Pasteboard& fallback) : fallback_(fallback) {}

void WaylandPasteboard::clearContents() {
  try {
    sys::runProcess({"wl-copy", "--clear"}, {}, kCopyTimeLimit);
  } catch (const sys::ProcessError&) {
    fallback_.clearContents();
  }
}

bool WaylandPasteboard::setString(const std::string& text) {
  try {
    return sys::runProcess({"wl-copy"}, text, kCopyTimeLimit).status == 0;
  } catch (const sys::ProcessTimeout&) {
    return false;
  } catch (const sys::ProcessError&) {
    return fallback_.setString(text);
  }
}

}  // namespace platform::desktop
