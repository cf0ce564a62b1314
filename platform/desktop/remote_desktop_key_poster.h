#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/accessibility.h"

namespace platform::desktop {

// Keystrokes through the desktop portal's remote-desktop keyboard
// (org.freedesktop.portal.RemoteDesktop), for Wayland compositors that keep
// their virtual keyboard to themselves. The portal asks the user once before
// it lets an application type; the session it then starts is kept until the
// portal closes it or leaves the bus (the next keystroke then starts another),
// and a restore token it gives lets later sessions skip the question. The
// command flag becomes Control; keys go to whatever window has the keyboard
// focus.
class RemoteDesktopKeyPoster final : public KeyPoster {
 public:
  struct Options {
    // The restore token of an earlier run, and where a new one is kept.
    std::function<std::optional<std::string>()> loadRestoreToken{};
    std::function<void(const std::string&)> saveRestoreToken{};
    // How long the user's answer is waited for: prepareKeystroke waits that
    // long, and whenAnswered then hears that the question went unanswered.
    // Once it ran out the keystroke is refused at once until the portal
    // answers; after a refusal, for the rest of the run.
    std::chrono::milliseconds patience = std::chrono::seconds(60);
    // How long prepareKeystrokeUnlessAsking waits for a session it starts:
    // the portal answers a request it need not ask the user about (a
    // restore token of an earlier run) about as fast as any call.
    std::chrono::milliseconds promptness = std::chrono::seconds(2);
  };

  explicit RemoteDesktopKeyPoster(Options options);
  ~RemoteDesktopKeyPoster() override;
  RemoteDesktopKeyPoster(const RemoteDesktopKeyPoster&) = delete;
  RemoteDesktopKeyPoster& operator=(const RemoteDesktopKeyPoster&) = delete;

  // Starts the session when none runs (the user may be asked) and waits for
  // it; true once it runs with a keyboard. May wait the whole patience: call
  // it off the main thread.
  bool prepareKeystroke(std::uint32_t keyCode) override;
  // The same, but a start the portal has not answered within the promptness
  // (it asks the user) answers askingUser, and whenAnswered tells the
  // answer, or that none came within the patience.
  KeystrokeReadiness prepareKeystrokeUnlessAsking(std::uint32_t keyCode) override;
  void whenAnswered(std::uint32_t keyCode, std::function<void(KeystrokeReadiness)> answered) override;
  // The portal delivers to the focus, not to a process: `pid` is not used.
  void postKeystroke(pid_t pid, std::uint32_t keyCode, std::uint64_t flags) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop
