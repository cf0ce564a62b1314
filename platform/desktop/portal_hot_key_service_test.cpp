#include "platform/desktop/portal_hot_key_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/base/wait_until.h"
#include "test_support/desktop/session_bus.h"
#include "test_support/desktop/stand_in_portal.h"
#include "test_support/process/process_helpers.h"

namespace platform::desktop {
namespace {

using namespace std::chrono_literals;
using test_support::desktop::StandInPortal;

constexpr std::uint32_t kSignature = fourCharCode("TLVX");
constexpr std::uint32_t kD = 2;   // ANSI "D"
constexpr std::uint32_t kT = 17;  // ANSI "T"

// The events the service hands to an installed handler, in order. Declare
// it before the service: the service's thread may still be inside the
// handler when wait() returns, until the service is gone.
class Events {
 public:
  HotKeyHandler handler() {
    return [this](const HotKeyEvent& event) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(describe(event));
      }
      changed_.notify_all();
      return kHotKeyNoErr;
    };
  }
  // Waits until `count` events came; all of them.
  std::vector<std::string> wait(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  static std::string describe(const HotKeyEvent& event) {
    const char* kind = event.kind == kHotKeyPressed    ? " pressed"
                       : event.kind == kHotKeyReleased ? " released"
                       : event.kind == kHotKeyLost     ? " lost"
                       : event.kind == kHotKeyBound    ? " bound"
                                                       : " ?";
    return std::to_string(event.hotKey.id) + kind;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

using test_support::waitUntil;

TEST(PortalHotKeyService, TriggersAreNamedInThePortalsNotation) {
  EXPECT_EQ(PortalHotKeyService::preferredTrigger(kD, HotKeyModifier::option | HotKeyModifier::command), "ALT+LOGO+d");
  EXPECT_EQ(PortalHotKeyService::preferredTrigger(49, HotKeyModifier::control | HotKeyModifier::option),
            "CTRL+ALT+space");
  EXPECT_EQ(PortalHotKeyService::preferredTrigger(kT, 0), "t");
  EXPECT_EQ(PortalHotKeyService::preferredTrigger(10, 0), std::nullopt) << "a key code the table does not name";
  EXPECT_EQ(PortalHotKeyService::shortcutID({kSignature, 2}), "TLVX-2");
}

// Both hot keys go to the desktop in one binding, described and with their
// combinations as triggers; the desktop's presses and releases come back as
// hot-key events, and only those of the service's own session.
TEST(PortalHotKeyService, BindsTheSetAndTurnsActivationsIntoPressesAndReleases) {
  test_support::desktop::PrivateSessionBus bus;
  StandInPortal portal;
  Events events;
  PortalHotKeyService service({{2, "Start or stop dictation"}, {3, "Start or stop translation"}});
  HotKeyHandlerRef handler = 0;
  ASSERT_EQ(service.installHandler(events.handler(), handler), kHotKeyNoErr);
  HotKeyRef dictation = 0, translation = 0;
  ASSERT_EQ(service.registerHotKey(kD, HotKeyModifier::option | HotKeyModifier::command, {kSignature, 2}, dictation),
            kHotKeyNoErr);
  ASSERT_EQ(service.registerHotKey(kT, HotKeyModifier::option | HotKeyModifier::command, {kSignature, 3}, translation),
            kHotKeyNoErr);

  ASSERT_TRUE(waitUntil([&] { return portal.bound().size() == 2; })) << testing::PrintToString(portal.calls());
  EXPECT_EQ(portal.bound(),
            (std::vector<StandInPortal::Shortcut>{{"TLVX-2", "Start or stop dictation", "ALT+LOGO+d"},
                                                  {"TLVX-3", "Start or stop translation", "ALT+LOGO+t"}}));
  const std::string session = portal.boundSession();

  portal.activate("TLVX-2", "/org/freedesktop/portal/desktop/session/other/stale");
  portal.activate("TLVX-2");
  portal.deactivate("TLVX-2");
  portal.activate("TLVX-3");
  EXPECT_EQ(events.wait(3), (std::vector<std::string>{"2 pressed", "2 released", "3 pressed"}))
      << "another session's activation is not ours";

  // A change binds the rest again in a new session; the old one is closed.
  service.unregisterHotKey(translation);
  ASSERT_TRUE(waitUntil([&] { return portal.bound().size() == 1; }));
  EXPECT_EQ(portal.bound(),
            (std::vector<StandInPortal::Shortcut>{{"TLVX-2", "Start or stop dictation", "ALT+LOGO+d"}}));
  EXPECT_NE(portal.boundSession(), session);
  const std::vector<std::string> closed = portal.closedSessions();
  EXPECT_NE(std::find(closed.begin(), closed.end(), session), closed.end());
  portal.activate("TLVX-3");
  portal.activate("TLVX-2");
  EXPECT_EQ(events.wait(4).back(), "2 pressed") << "the unregistered one is gone";
  service.removeHandler(handler);
}

// The desktop may ask the user: a refusal, or a shortcut left without keys,
// comes back as a lost hot key.
TEST(PortalHotKeyService, ARefusedOrUnboundShortcutIsLost) {
  test_support::desktop::PrivateSessionBus bus;
  {
    StandInPortal portal(StandInPortal::Options{.bindResponse = 1});
    Events events;
    PortalHotKeyService service;
    HotKeyHandlerRef handler = 0;
    ASSERT_EQ(service.installHandler(events.handler(), handler), kHotKeyNoErr);
    HotKeyRef ref = 0;
    ASSERT_EQ(service.registerHotKey(kD, HotKeyModifier::command, {kSignature, 2}, ref), kHotKeyNoErr);
    EXPECT_EQ(events.wait(1), std::vector<std::string>{"2 lost"});
    // The portal notes the call after its answer, which the loss may beat.
    ASSERT_TRUE(waitUntil([&] { return portal.bound().size() == 1; }));
    EXPECT_EQ(portal.bound().front().description, "Shortcut 2");
  }
  {
    StandInPortal portal(StandInPortal::Options{.unbound = {"TLVX-3"}});
    Events events;
    PortalHotKeyService service;
    HotKeyHandlerRef handler = 0;
    ASSERT_EQ(service.installHandler(events.handler(), handler), kHotKeyNoErr);
    HotKeyRef dictation = 0, translation = 0;
    ASSERT_EQ(service.registerHotKey(kD, HotKeyModifier::command, {kSignature, 2}, dictation), kHotKeyNoErr);
    ASSERT_EQ(service.registerHotKey(kT, HotKeyModifier::command, {kSignature, 3}, translation), kHotKeyNoErr);
    EXPECT_EQ(events.wait(1), std::vector<std::string>{"3 lost"});
    portal.activate("TLVX-2");
    EXPECT_EQ(events.wait(2).back(), "2 pressed");
  }
}

// The desktop ends the session (the user revoked it), then the portal
// restarts: the shortcut is lost, presses on the ended session are not ours,
// and the portal, once back, binds it again.
TEST(PortalHotKeyService, ASessionTheDesktopEndsIsLostUntilThePortalIsBack) {
  test_support::desktop::PrivateSessionBus bus;
  std::optional<StandInPortal> portal(std::in_place);
  Events events;
  PortalHotKeyService service;
  HotKeyHandlerRef handler = 0;
  ASSERT_EQ(service.installHandler(events.handler(), handler), kHotKeyNoErr);
  HotKeyRef ref = 0;
  ASSERT_EQ(service.registerHotKey(kD, HotKeyModifier::command, {kSignature, 2}, ref), kHotKeyNoErr);
  ASSERT_TRUE(waitUntil([&] { return portal->bound().size() == 1; }));
  const std::string ended = portal->boundSession();

  portal->closeSession(ended);
  portal->activate("TLVX-2", ended);
  EXPECT_EQ(events.wait(1), std::vector<std::string>{"2 lost"});

  portal.reset();
  portal.emplace();
  ASSERT_TRUE(waitUntil([&] { return portal->bound().size() == 1; })) << testing::PrintToString(portal->calls());
  portal->activate("TLVX-2");
  EXPECT_EQ(events.wait(3), (std::vector<std::string>{"2 lost", "2 bound", "2 pressed"}));
  service.removeHandler(handler);
}

TEST(PortalHotKeyService, WithoutASessionBusNothingRegisters) {
  const test_support::process::ScopedEnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS",
                                                                 "unix:path=/nonexistent/bus");
  PortalHotKeyService service;
  HotKeyHandlerRef handler = 0;
  HotKeyRef ref = 0;
  EXPECT_EQ(service.installHandler([](const HotKeyEvent&) { return kHotKeyNoErr; }, handler),
            kHotKeyServiceUnavailable);
  EXPECT_EQ(service.registerHotKey(kD, 0, {kSignature, 2}, ref), kHotKeyServiceUnavailable);
}

}  // namespace
}  // namespace platform::desktop
