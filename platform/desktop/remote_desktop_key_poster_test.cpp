#include "platform/desktop/remote_desktop_key_poster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/base/wait_until.h"
#include "test_support/desktop/session_bus.h"
#include "test_support/desktop/stand_in_portal.h"

namespace platform::desktop {
namespace {

using namespace std::chrono_literals;
using test_support::waitUntil;
using test_support::desktop::StandInPortal;

constexpr std::uint32_t kV = 9;  // ANSI "V"

// Runs the first time the user's answer is needed: the portal starts a
// keyboard session, keeps the restore token for the next run, and types
// Control+V through it.
TEST(RemoteDesktopKeyPoster, StartsAKeyboardSessionOnceAndTypesThePasteThroughIt) {
  test_support::desktop::PrivateSessionBus bus;
  StandInPortal portal(StandInPortal::Options{.globalShortcuts = false, .remoteDesktop = true});
  std::optional<std::string> kept = "earlier-token";
  RemoteDesktopKeyPoster keys({.loadRestoreToken = [&] { return kept; },
                               .saveRestoreToken = [&](const std::string& token) { kept = token; },
                               .patience = 10s});

  ASSERT_TRUE(keys.prepareKeystroke(kV)) << testing::PrintToString(portal.calls());
  EXPECT_EQ(portal.deviceTypes(), 1u) << "the keyboard alone";
  EXPECT_EQ(portal.restoreTokenGiven(), "earlier-token");
  EXPECT_EQ(kept, "stand-in-restore-token");
  EXPECT_TRUE(keys.prepareKeystroke(kV));
  ASSERT_TRUE(portal.waitForCalls("RemoteDesktop.Start", 1));
  EXPECT_EQ(portal.calls(), (std::vector<std::string>{"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices",
                                                      "RemoteDesktop.Start"}))
      << "one session for the run";

  keys.postKeystroke(0, kV, KeyPoster::commandFlag);
  ASSERT_TRUE(portal.waitForCalls("RemoteDesktop.NotifyKeyboardKeysym", 4));
  EXPECT_EQ(portal.keysyms(), (std::vector<StandInPortal::Keysym>{{0xffe3, 1}, {'v', 1}, {'v', 0}, {0xffe3, 0}}));
}

TEST(RemoteDesktopKeyPoster, AUserWhoRefusesIsNotAskedAgainThisRun) {
  test_support::desktop::PrivateSessionBus bus;
  StandInPortal portal(StandInPortal::Options{.globalShortcuts = false, .remoteDesktop = true, .startResponse = 1});
  RemoteDesktopKeyPoster keys({.loadRestoreToken = {}, .saveRestoreToken = {}, .patience = 10s});
  EXPECT_FALSE(keys.prepareKeystroke(kV));
  EXPECT_FALSE(keys.prepareKeystroke(kV));
  keys.postKeystroke(0, kV, KeyPoster::commandFlag);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(portal.waitForCalls("RemoteDesktop.Start", 1));
  EXPECT_EQ(portal.calls(), (std::vector<std::string>{"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices",
                                                      "RemoteDesktop.Start"}));
  EXPECT_TRUE(portal.keysyms().empty());
}

// The user leaves the portal's question open: the wait for the answer runs
// out once, and while the request stays unanswered every later keystroke is
// refused at once instead of waiting as long again.
TEST(RemoteDesktopKeyPoster, AStartNobodyAnswersIsWaitedForOnlyOnce) {
  test_support::desktop::PrivateSessionBus bus;
  StandInPortal portal(
      StandInPortal::Options{.globalShortcuts = false, .remoteDesktop = true, .startResponse = std::nullopt});
  constexpr std::chrono::milliseconds patience = 1s;
  RemoteDesktopKeyPoster keys({.loadRestoreToken = {}, .saveRestoreToken = {}, .patience = patience});
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(keys.prepareKeystroke(kV));
  EXPECT_GE(std::chrono::steady_clock::now() - began, patience);
  for (int again = 0; again < 3; ++again) {
    began = std::chrono::steady_clock::now();
    EXPECT_FALSE(keys.prepareKeystroke(kV));
    EXPECT_LT(std::chrono::steady_clock::now() - began, patience / 2) << "call " << again + 2;
  }
  EXPECT_EQ(portal.calls(), (std::vector<std::string>{"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices",
                                                      "RemoteDesktop.Start"}))
      << "the one request stays outstanding";
}

// Without waiting for the user: a question the portal leaves open is
// reported as such at once, later calls too, and whoever asked to hear the
// answer hears it when the user gives it, or that none came within the
// patience; an answer given after that still starts the session.
TEST(RemoteDesktopKeyPoster, AQuestionLeftOpenIsNotWaitedForAndItsAnswerIsToldLater) {
  struct Row {
    const char* name;
    std::optional<std::uint32_t> answer;  // none: the user never answers
    KeystrokeReadiness told;
  };
  const Row rows[] = {
      {"allowed", 0u, KeystrokeReadiness::ready},
      {"refused", 1u, KeystrokeReadiness::refused},
      {"never answered", std::nullopt, KeystrokeReadiness::unanswered},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::desktop::PrivateSessionBus bus;
    StandInPortal portal(
        StandInPortal::Options{.globalShortcuts = false, .remoteDesktop = true, .startResponse = std::nullopt});
    constexpr auto patience = 1500ms;
    RemoteDesktopKeyPoster keys(
        {.loadRestoreToken = {}, .saveRestoreToken = {}, .patience = patience, .promptness = 100ms});
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(keys.prepareKeystrokeUnlessAsking(kV), KeystrokeReadiness::askingUser);
    EXPECT_EQ(keys.prepareKeystrokeUnlessAsking(kV), KeystrokeReadiness::askingUser);
    EXPECT_LT(std::chrono::steady_clock::now() - began, patience / 2);
    ASSERT_TRUE(portal.waitForCalls("RemoteDesktop.Start", 1));

    std::mutex mutex;
    std::vector<KeystrokeReadiness> heard;
    keys.whenAnswered(kV, [&](KeystrokeReadiness answer) {
      std::lock_guard lock(mutex);
      heard.push_back(answer);
    });
    if (row.answer) portal.answerStarts(*row.answer);
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(mutex);
      return !heard.empty();
    }));
    std::this_thread::sleep_for(50ms);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(heard, std::vector<KeystrokeReadiness>{row.told}) << "told once";
    }
    EXPECT_EQ(keys.prepareKeystrokeUnlessAsking(kV), row.told);
    if (!row.answer) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, patience);
      portal.answerStarts(0);
      EXPECT_TRUE(waitUntil([&] { return keys.prepareKeystrokeUnlessAsking(kV) == KeystrokeReadiness::ready; }));
    }
    EXPECT_EQ(portal.calls(), (std::vector<std::string>{"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices",
                                                        "RemoteDesktop.Start"}))
        << "one question";
  }
}

// A session the portal ends (the user revoked it), or loses by restarting,
// is started again on the next keystroke, with the restore token that
// spares the user the question.
TEST(RemoteDesktopKeyPoster, ASessionThePortalEndsOrLosesIsStartedAgainWhenNeeded) {
  test_support::desktop::PrivateSessionBus bus;
  const StandInPortal::Options offer{.globalShortcuts = false, .remoteDesktop = true};
  std::optional<StandInPortal> portal(std::in_place, offer);
  std::optional<std::string> kept;
  RemoteDesktopKeyPoster keys({.loadRestoreToken = [&] { return kept; },
                               .saveRestoreToken = [&](const std::string& token) { kept = token; },
                               .patience = 10s});
  ASSERT_TRUE(keys.prepareKeystroke(kV));

  portal->closeSession(portal->sessions().front());
  ASSERT_TRUE(waitUntil([&] { return keys.prepareKeystroke(kV) && portal->sessions().size() == 2; }))
      << testing::PrintToString(portal->calls());
  EXPECT_EQ(portal->restoreTokenGiven(), "stand-in-restore-token");

  portal.reset();
  portal.emplace(offer);
  ASSERT_TRUE(waitUntil([&] { return keys.prepareKeystroke(kV) && portal->sessions().size() == 1; }))
      << testing::PrintToString(portal->calls());
  EXPECT_EQ(portal->restoreTokenGiven(), "stand-in-restore-token");
  keys.postKeystroke(0, kV, KeyPoster::commandFlag);
  ASSERT_TRUE(portal->waitForCalls("RemoteDesktop.NotifyKeyboardKeysym", 4));
  EXPECT_EQ(portal->keysyms(), (std::vector<StandInPortal::Keysym>{{0xffe3, 1}, {'v', 1}, {'v', 0}, {0xffe3, 0}}));
}

}  // namespace
}  // namespace platform::desktop
