#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/accessibility.h"

namespace platform::desktop {

// Keystrokes through the XTest extension, into whatever window has the
// keyboard focus. The command flag becomes Control. Modifier keys the user
// still holds (Super, Alt, Shift, Control) are released first, so that the
// keystroke arrives alone.
class X11KeyPoster final : public KeyPoster {
 public:
  // `displayName` as for XOpenDisplay; none means $DISPLAY.
  explicit X11KeyPoster(std::optional<std::string> displayName = std::nullopt);
  ~X11KeyPoster() override;
  X11KeyPoster(const X11KeyPoster&) = delete;
  X11KeyPoster& operator=(const X11KeyPoster&) = delete;

  // Opens the connection, checks for XTest and resolves the key codes.
  bool prepareKeystroke(std::uint32_t keyCode) override;
  // X delivers to the focus, not to a process: `pid` is not used.
  void postKeystroke(pid_t pid, std::uint32_t keyCode, std::uint64_t flags) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop
