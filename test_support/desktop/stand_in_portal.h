#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A desktop portal of the test's own on the session bus that
// DBUS_SESSION_BUS_ADDRESS names when it is made (a PrivateSessionBus): it
// owns org.freedesktop.portal.Desktop and answers at
// /org/freedesktop/portal/desktop the calls of
// org.freedesktop.portal.GlobalShortcuts (CreateSession, BindShortcuts) and,
// when asked, of org.freedesktop.portal.RemoteDesktop (CreateSession,
// SelectDevices, Start, NotifyKeyboardKeysym). Requests answer through
// their Request object's Response signal, as the real portal does, and
// sessions answer Close. The test plays the user: it decides how a binding
// or a start is answered and presses bound shortcuts (Activated,
// Deactivated) or ends sessions; destroyed and made again, the portal
// restarts.
namespace test_support::desktop {

class StandInPortal {
 public:
  struct Options {
    bool globalShortcuts = true;
    bool remoteDesktop = false;
    // The Response code of BindShortcuts (0 bound, 1 the user cancelled).
    std::uint32_t bindResponse = 0;
    // Shortcut ids the user leaves without keys: missing from the answer.
    std::set<std::string> unbound{};
    // The Response code of RemoteDesktop.Start, and the restore token it
    // gives; no code: the user leaves the question open (no Response comes
    // until answerStarts).
    std::optional<std::uint32_t> startResponse = 0;
    std::string restoreToken = "stand-in-restore-token";
  };

  struct Shortcut {
    std::string id;
    std::string description;
    std::string preferredTrigger;
    bool operator==(const Shortcut&) const = default;
  };

  struct Keysym {
    std::int32_t keysym = 0;
    std::uint32_t state = 0;  // 1 pressed, 0 released
    bool operator==(const Keysym&) const = default;
  };

  // Throws std::runtime_error when the bus cannot be reached or the name is
  // taken.
  explicit StandInPortal(Options options);
  StandInPortal() : StandInPortal(Options{}) {}
  ~StandInPortal();
  StandInPortal(const StandInPortal&) = delete;
  StandInPortal& operator=(const StandInPortal&) = delete;

  // The method calls so far, as "Interface.Method" (the interface's last
  // element: "GlobalShortcuts.BindShortcuts", "Session.Close", ...).
  std::vector<std::string> calls() const;
  // Waits until `count` calls of `call` were made; false after `limit`.
  bool waitForCalls(const std::string& call, std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The shortcuts of the last BindShortcuts, and its session.
  std::vector<Shortcut> bound() const;
  std::string boundSession() const;
  // Sessions closed by their owner.
  std::vector<std::string> closedSessions() const;
  // The sessions made so far, oldest first.
  std::vector<std::string> sessions() const;
  // The desktop ends `session` by itself (as when the user revokes it): the
  // session goes and emits Closed.
  void closeSession(const std::string& session);

  // Emits Activated or Deactivated of `id` on the session of the last
  // binding (or on `session`).
  void activate(const std::string& id, std::optional<std::string> session = std::nullopt);
  void deactivate(const std::string& id, std::optional<std::string> session = std::nullopt);

  // RemoteDesktop: the restore token SelectDevices was given, the device
  // types it asked for, and the keysyms notified since.
  std::optional<std::string> restoreTokenGiven() const;
  std::uint32_t deviceTypes() const;
  std::vector<Keysym> keysyms() const;
  // The user answers at last the starts left open (no startResponse):
  // their Response comes now, with `code`.
  void answerStarts(std::uint32_t code);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support::desktop
