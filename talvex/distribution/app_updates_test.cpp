#include "talvex/distribution/app_updates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "talvex/core/manual_main_executor.h"
#include "test_support/ui/scripted_update_engine.h"
#include "test_support/ui/signals_fixture.h"

namespace talvex::app_updates_test {

using namespace std::chrono_literals;
using Code = UpdaterError::Code;
using testing::EngineScript;

const std::string kNotPublished = "Updates are not published for this build yet.";
const std::string kRunning = "Updates use the internet. App content is never included in update checks.";
const std::string kPostponed = "Update installation postponed. You can check again when ready.";
const std::string kInstalling = "Installing update\u2026";
const std::string kWaitingForWork = "Update ready. Waiting for active work to finish.";
const std::string kPendingUpdateKey = "talvex.update.pending.v1.org.example.Dictation";

// Base64 of 32, 31 and 33 zero bytes.
const std::string kKey32 = std::string(43, 'A') + "=";
const std::string kKey31 = std::string(42, 'A') + "==";
const std::string kKey33 = std::string(44, 'A');

const std::string kFeed = "https://updates.example/feed.json";

platform::sys::Bundle withFeed(std::optional<std::string> feed) {
  return testing::publishedUpdatesBundle("org.example.Dictation", std::move(feed));
}
platform::sys::Bundle withKey(std::optional<std::string> key) {
  return testing::publishedUpdatesBundle("org.example.Dictation", kFeed, std::move(key));
}

UpdateItem item(std::string version) {
  UpdateItem update;
  update.version = std::move(version);
  return update;
}

class AppUpdatesTest : public ::testing::Test {
 protected:
  AppUpdatesTest() {
    signals.telemetry->setEnabled(true);
    signals.queue.runUntilIdle();
    signals.client->takeEvents();
  }

  std::shared_ptr<AppUpdates> make(platform::sys::Bundle bundle = testing::publishedUpdatesBundle()) {
    return AppUpdates::make(executor, *signals.telemetry, std::move(bundle), script.factory());
  }
  // Started and running, with the host's busy answer read from `busy`.
  std::shared_ptr<AppUpdates> running() {
    auto updates = make();
    updates->start([this] { return busy; });
    executor.runUntilIdle();
    return updates;
  }
  // The engine asks to postpone; returns whether it was postponed, and
  // counts each call of the resume handler in `resumes[name]`.
  bool postpone(const std::string& name) {
    return script.delegate->shouldPostponeRelaunch(item("246"), [this, name] { ++resumes[name]; });
  }
  std::vector<std::string> events() {
    signals.queue.runUntilIdle();
    return signals.client->takeEvents();
  }

  testing::SignalsFixture signals;
  ManualMainExecutor executor;
  EngineScript script;
  bool busy = true;
  std::map<std::string, int> resumes;
};

TEST_F(AppUpdatesTest, BeforeStartTheHostCountsAsBusyAndNothingIsAvailable) {
  const auto updates = make();
  EXPECT_TRUE(updates->hostIsBusy());
  updates->check();
  updates->setAutomaticChecks(true);
  EXPECT_FALSE(updates->available().get());
  EXPECT_EQ(updates->message().get(), kNotPublished);
  EXPECT_EQ(script.made, 0);
}

TEST_F(AppUpdatesTest, StartPassesTheGatesThenStartsTheEngineWithMirrorsOnALaterPass) {
  script.values[UpdaterProperty::canCheckForUpdates] = true;
  script.values[UpdaterProperty::automaticallyChecksForUpdates] = true;
  const auto updates = make();
  updates->start([] { return false; });
  EXPECT_EQ(script.made, 1);
  EXPECT_EQ(script.starts, 1);
  EXPECT_EQ(script.sendsProfile, false);
  EXPECT_TRUE(updates->available().get());
  EXPECT_EQ(updates->message().get(), kRunning);
  EXPECT_FALSE(updates->canCheck().get()) << "mirrors never arrive inside start";
  executor.runUntilIdle();
  EXPECT_TRUE(updates->canCheck().get());
  EXPECT_TRUE(updates->automaticChecks().get());
  EXPECT_FALSE(updates->automaticDownloads().get());

  updates->check();
  EXPECT_EQ(script.checks, 1);
  script.set(UpdaterProperty::canCheckForUpdates, false);
  executor.runUntilIdle();
  updates->check();
  EXPECT_EQ(script.checks, 1);

  updates->setAutomaticDownloads(true);
  EXPECT_FALSE(updates->automaticDownloads().get());
  executor.runUntilIdle();
  EXPECT_TRUE(updates->automaticDownloads().get());
  EXPECT_TRUE(events().empty());
}

TEST_F(AppUpdatesTest, GatesLeaveUpdatesUnavailableWithTheirText) {
  const std::string review = "Updates are disabled in review builds.";
  struct Case {
    std::string name;
    platform::sys::Bundle bundle;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"http scheme", withFeed("http://updates.example/feed.json"), kNotPublished},
      {"upper-case scheme", withFeed("HTTPS://updates.example/feed.json"), kNotPublished},
      {"no host", withFeed("https:///feed.json"), kNotPublished},
      {"no feed", withFeed(std::nullopt), kNotPublished},
      {"no key", withKey(std::nullopt), kNotPublished},
      {"31-byte key", withKey(kKey31), kNotPublished},
      {"33-byte key", withKey(kKey33), kNotPublished},
      {"key with a blank", withKey("AAAA " + kKey32.substr(4)), kNotPublished},
      {"identifier ending in .review", testing::publishedUpdatesBundle("org.example.Dictation.review"), review},
      {"review key",
       platform::sys::Bundle("org.example.Dictation",
                             {{std::string(kReviewLibraryInfoKey), false},
                              {std::string(kUpdateFeedUrlInfoKey), std::string("https://updates.example/f")},
                              {std::string(kUpdatePublicKeyInfoKey), kKey32}}),
       review},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = {};
    const auto updates = make(c.bundle);
    updates->start([] { return false; });
    executor.runUntilIdle();
    EXPECT_EQ(script.made, 0);
    EXPECT_FALSE(updates->available().get());
    EXPECT_EQ(updates->message().get(), c.message);
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(AppUpdatesTest, AnEngineThatCannotStartIsReportedAndKeptOff) {
  script.startFailure = "The update signing key is not a 32-byte Ed25519 public key.";
  script.values[UpdaterProperty::canCheckForUpdates] = true;
  const auto updates = make();
  updates->start([] { return true; });
  executor.runUntilIdle();
  EXPECT_FALSE(updates->available().get());
  EXPECT_EQ(updates->message().get(),
            "Updates could not start: The update signing key is not a 32-byte "
            "Ed25519 public key.");
  EXPECT_EQ(events(), std::vector<std::string>{"update.failed"});
  updates->check();
  EXPECT_EQ(script.checks, 0);
}

TEST_F(AppUpdatesTest, ASecondStartReplacesOnlyThePredicate) {
  struct Case {
    std::string name;
    platform::sys::Bundle bundle;
    std::optional<std::string> startFailure;
    int made;
  };
  const std::vector<Case> cases = {
      {"started", testing::publishedUpdatesBundle(), std::nullopt, 1},
      {"start failed", testing::publishedUpdatesBundle(), "no cache folder", 1},
      {"stopped at a gate", withFeed("http://updates.example/feed.json"), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = {};
    script.startFailure = c.startFailure;
    const auto updates = make(c.bundle);
    updates->start([] { return true; });
    const std::string message = updates->message().get();
    updates->start([] { return false; });
    EXPECT_FALSE(updates->hostIsBusy());
    EXPECT_EQ(script.made, c.made);
    EXPECT_EQ(script.starts, c.made);
    EXPECT_EQ(updates->message().get(), message);
  }
}

TEST_F(AppUpdatesTest, APostponementWhileIdleHoldsNothing) {
  const auto updates = running();
  busy = false;
  EXPECT_FALSE(postpone("a"));
  EXPECT_FALSE(updates->hasPendingInstallation().get());
  EXPECT_EQ(updates->message().get(), kRunning);
  executor.advance(3s);
  EXPECT_EQ(resumes["a"], 0) << "the engine relaunches by itself when not postponed";
}

TEST_F(AppUpdatesTest, AHeldUpdateInstallsWithinOneTickOnceTheHostIsIdle) {
  const auto updates = running();
  ASSERT_TRUE(postpone("a"));
  EXPECT_TRUE(updates->hasPendingInstallation().get());
  EXPECT_EQ(updates->message().get(), kWaitingForWork);
  executor.advance(5s);
  EXPECT_EQ(resumes["a"], 0);
  EXPECT_TRUE(updates->hasPendingInstallation().get());

  busy = false;
  executor.advance(1s);
  EXPECT_EQ(resumes["a"], 1);
  EXPECT_FALSE(updates->hasPendingInstallation().get());
  EXPECT_EQ(updates->message().get(), kInstalling);
  executor.advance(3s);
  EXPECT_EQ(resumes["a"], 1);
}

TEST_F(AppUpdatesTest, ANewPostponementOrAnAbortEndsTheOldWatcher) {
  const auto updates = running();
  ASSERT_TRUE(postpone("a"));
  ASSERT_TRUE(postpone("b"));
  busy = false;
  executor.advance(1s);
  EXPECT_EQ(resumes["a"], 0);
  EXPECT_EQ(resumes["b"], 1);

  busy = true;
  ASSERT_TRUE(postpone("c"));
  script.delegate->didAbortWithError(UpdaterError(Code::installationDeferred, "deferred"));
  EXPECT_FALSE(updates->hasPendingInstallation().get());
  busy = false;
  executor.advance(3s);
  EXPECT_EQ(resumes["c"], 0);
  EXPECT_EQ(updates->message().get(), kPostponed);
}

TEST_F(AppUpdatesTest, AWorkActionInstallsWhenItEndsTheWorkAndLeavesTheHoldOtherwise) {
  const auto updates = running();
  int runs = 0;
  bool endsWork = false;
  std::string held = "a";
  updates->configurePendingWorkAction("Stop Recording", "Waiting for the recording to stop.", [&] {
    ++runs;
    updates->resolvePendingWork();  // a hook is running: nothing
    // A nested loop, as a dialog would run: the watcher waits for the hook.
    busy = !endsWork;
    executor.advance(2s);
    EXPECT_EQ(resumes[held], 0);
  });
  updates->resolvePendingWork();
  EXPECT_EQ(runs, 0) << "nothing is held";

  ASSERT_TRUE(postpone("a"));
  EXPECT_EQ(updates->message().get(), "Waiting for the recording to stop.");
  updates->resolvePendingWork();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(updates->hasPendingInstallation().get()) << "the host is still busy";
  busy = false;
  executor.advance(1s);
  EXPECT_EQ(resumes["a"], 1);

  busy = true;
  endsWork = true;
  held = "b";
  ASSERT_TRUE(postpone("b"));
  updates->resolvePendingWork();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(resumes["b"], 1);
  EXPECT_EQ(updates->message().get(), kInstalling);
  executor.advance(3s);
  EXPECT_EQ(resumes["b"], 1);
}

TEST_F(AppUpdatesTest, SessionClosureAsksOnlyWhenBusyAndRemembersTheApproval) {
  const auto updates = running();
  int asked = 0;
  bool approve = false;
  updates->configureSessionClosureConfirmation([&] {
    ++asked;
    return approve;
  });

  ASSERT_TRUE(postpone("declined"));
  EXPECT_EQ(updates->message().get(),
            "Update ready. Waiting for open terminal and SSH sessions to "
            "close. An open connection may be idle.");
  updates->closeSessionsAndInstallUpdate();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(updates->hasPendingInstallation().get());
  EXPECT_EQ(resumes["declined"], 0);
  EXPECT_FALSE(updates->consumeSessionClosureApproval());

  approve = true;
  updates->closeSessionsAndInstallUpdate();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(resumes["declined"], 1);
  EXPECT_TRUE(updates->consumeSessionClosureApproval());
  EXPECT_FALSE(updates->consumeSessionClosureApproval());

  ASSERT_TRUE(postpone("idle"));
  busy = false;
  updates->closeSessionsAndInstallUpdate();
  EXPECT_EQ(asked, 2) << "not busy: nobody is asked";
  EXPECT_EQ(resumes["idle"], 1);
  EXPECT_FALSE(updates->consumeSessionClosureApproval());
}

TEST_F(AppUpdatesTest, CallbacksSetTheTextAndTheTelemetry) {
  const auto updates = running();
  auto& delegate = *script.delegate;
  EXPECT_TRUE(delegate.allowedSystemProfileKeys().empty());
  delegate.didFindValidUpdate(item("246"));
  delegate.didDownloadUpdate(item("246"));
  EXPECT_EQ(events(), (std::vector<std::string>{"update.found", "update.downloaded"}));

  struct Case {
    Code code;
    std::string message;
    bool failure;
  };
  const std::vector<Case> cases = {
      {Code::noUpdateFound, "You're up to date.", false},
      {Code::installationCancelled, kPostponed, false},
      {Code::installationDeferred, kPostponed, false},
      {Code::badSignature, "The update was not installed. You can check for updates again.", true},
      {Code::installationFailed, "The update was not installed. You can check for updates again.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    ASSERT_TRUE(postpone("held"));
    delegate.willInstallUpdate(item("246"));
    EXPECT_EQ(signals.defaults->string(kPendingUpdateKey), "246");
    delegate.didAbortWithError(UpdaterError(c.code, "description"));
    EXPECT_EQ(updates->message().get(), c.message);
    EXPECT_FALSE(updates->hasPendingInstallation().get());
    EXPECT_FALSE(signals.defaults->string(kPendingUpdateKey)) << "no installation is reported at the next launch";
    EXPECT_EQ(events(), c.failure ? std::vector<std::string>{"update.failed"} : std::vector<std::string>{});
  }

  // A cycle that ends while an update is held was postponed; other ends
  // leave the text alone.
  updates->check();
  delegate.didFinishUpdateCycle(std::nullopt);
  EXPECT_EQ(updates->message().get(), "The update was not installed. You can check for updates again.");
  ASSERT_TRUE(postpone("finished"));
  delegate.didFinishUpdateCycle(std::nullopt);
  EXPECT_EQ(updates->message().get(), kPostponed);
  EXPECT_FALSE(updates->hasPendingInstallation().get());
  busy = false;
  executor.advance(2s);
  EXPECT_EQ(resumes["finished"], 0);
}

TEST_F(AppUpdatesTest, DestroyingTheControllerEndsTheWatcher) {
  auto updates = running();
  ASSERT_TRUE(postpone("a"));
  updates.reset();
  busy = false;
  executor.advance(3s);
  EXPECT_EQ(resumes["a"], 0);
}

}  // namespace talvex::app_updates_test
