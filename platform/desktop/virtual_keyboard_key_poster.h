#pragma once

#include <memory>

#include "platform/desktop/accessibility.h"

namespace platform::desktop {

// Keystrokes through the compositor's virtual keyboard, for Wayland
// compositors that offer the virtual-keyboard protocol to their clients: the
// wtype program types them. The command flag becomes Control; keys go to
// whatever window has the keyboard focus.
class VirtualKeyboardKeyPoster final : public KeyPoster {
 public:
  VirtualKeyboardKeyPoster();
  ~VirtualKeyboardKeyPoster() override;
  VirtualKeyboardKeyPoster(const VirtualKeyboardKeyPoster&) = delete;
  VirtualKeyboardKeyPoster& operator=(const VirtualKeyboardKeyPoster&) = delete;

  // A key the table names, and a virtual keyboard the compositor lets wtype
  // make (asked once, then remembered).
  bool prepareKeystroke(std::uint32_t keyCode) override;
  // The compositor delivers to the focus, not to a process: `pid` is not
  // used.
  void postKeystroke(pid_t pid, std::uint32_t keyCode, std::uint64_t flags) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop
