#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::desktop {

// Asks the window manager (EWMH) to show the X11 window `window` on every
// workspace: sets its _NET_WM_DESKTOP to 0xFFFFFFFF, which a window manager
// reads when the window is mapped, and sends the request for a window that is
// mapped already. False when the display cannot be opened. `displayName` as
// for XOpenDisplay; none means $DISPLAY.
bool showOnAllWorkspaces(std::uint64_t window, const std::optional<std::string>& displayName = std::nullopt);

}  // namespace platform::desktop
