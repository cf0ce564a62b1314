#include "platform/desktop/virtual_keyboard_key_poster.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop_session.h"
#include "platform/desktop/x11_hot_key_service.h"
#include "platform/sys/process.h"

namespace platform::desktop {

namespace {

constexpr auto kTypingTimeLimit = std::chrono::seconds(3);

// wtype's name of a key: letters and digits are their own names.
std::string keyName(unsigned long keysym) {
  return keysym == ' ' ? "space" : std::string(1, static_cast<char>(keysym));
}

}  // namespace

struct VirtualKeyboardKeyPoster::Impl {
  std::mutex mutex;
  std::optional<bool> offered;
};

VirtualKeyboardKeyPoster::VirtualKeyboardKeyPoster() : impl_(std::make_unique<Impl>()) {}

VirtualKeyboardKeyPoster::~VirtualKeyboardKeyPoster() = default;

bool VirtualKeyboardKeyPoster::prepareKeystroke(std::uint32_t keyCode) {
  if (!keysymForVirtualKeyCode(keyCode)) return false;
  std::lock_guard lock(impl_->mutex);
  if (!impl_->offered) impl_->offered = virtualKeyboardOffered();
  return *impl_->offered;
}

void VirtualKeyboardKeyPoster::postKeystroke(pid_t, std::uint32_t keyCode, std::uint64_t flags) {
  const auto keysym = keysymForVirtualKeyCode(keyCode);
  if (!keysym) return;
  std::vector<std::string> command{"wtype"};
  const bool control = (flags & commandFlag) != 0;
  if (control) command.insert(command.end(), {"-M", "ctrl"});
  command.insert(command.end(), {"-k", keyName(*keysym)});
  if (control) command.insert(command.end(), {"-m", "ctrl"});
  try {
    sys::runProcess(command, {}, kTypingTimeLimit);
  } catch (const sys::ProcessError&) {
    // The keystroke is lost; the text stays on the pasteboard.
  }
}

}  // namespace platform::desktop
