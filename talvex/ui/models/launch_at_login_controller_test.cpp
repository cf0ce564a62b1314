#include "talvex/ui/models/launch_at_login_controller.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/sys/bundle.h"
#include "talvex/core/manual_main_executor.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using platform::sys::Bundle;

const std::string kReviewReason = "Launch at login is unavailable in review builds.";
const std::string kLocationReason =
    "Install this app under /usr, /opt or ~/.local and reopen it to enable launch at login.";

TEST(LaunchAtLoginGatesTest, LocationFollowsLinksAndWholeFolderNames) {
  test_support::TemporaryDirectory root;
  const fs::path base = fs::canonical(root.path());
  const fs::path home = base / "home";
  const fs::path usr = base / "usr";
  const fs::path opt = base / "opt";
  test_support::writeTextFile(home / ".local/bin/x", "");
  test_support::writeTextFile(base / "elsewhere/copy", "");
  test_support::writeTextFile(opt / "x", "");
  fs::create_directories(usr);
  fs::create_directories(base / "optimum");
  fs::create_symlink(base / "elsewhere/copy", usr / "link");
  fs::create_symlink(opt / "x", base / "elsewhere/into-opt");
  const std::vector<fs::path> folders{usr, opt, home / ".local"};

  const struct {
    fs::path executable;
    bool accepted;
  } cases[] = {
      {opt / "x", true},
      {home / ".local/bin/x", true},
      {base / "optimum/x", false},
      {usr / "link", false},                     // a link in the folder to a copy elsewhere
      {base / "elsewhere/into-opt", true},       // a link elsewhere that leads into the folder
      {base / "opt/../elsewhere/copy", false},
      {"opt/x", false},                          // not absolute
  };
  for (const auto& test : cases) {
    EXPECT_EQ(runsFromInstallFolder(test.executable, folders), test.accepted) << test.executable;
  }
  // The real folders, with a path that need not exist.
  const auto installed = launchAtLoginInstallFolders(home);
  EXPECT_TRUE(runsFromInstallFolder("/opt/x", installed));
  EXPECT_FALSE(runsFromInstallFolder("/optimum/x", installed));
  EXPECT_EQ(installed.back(), home / ".local");
}

TEST(LaunchAtLoginGatesTest, ReviewBuildWinsOverLocation) {
  const std::vector<fs::path> folders{"/opt"};
  const struct {
    std::optional<std::string> identifier;
    Bundle::InfoDictionary info;
    std::optional<fs::path> executable;
    std::optional<std::string> reason;
  } cases[] = {
      {"app.talvex.Talvex", {}, "/opt/x", std::nullopt},
      {"app.talvex.Talvex.review", {}, "/opt/x", kReviewReason},
      {"app.talvex.review.nightly", {}, "/opt/x", kReviewReason},
      {"app.talvex.Talvex", {{"TalvexReviewLibrary", std::string()}}, "/opt/x", kReviewReason},
      {"app.talvex.Talvex.review", {}, "/home/me/Downloads/x", kReviewReason},
      {"app.talvex.reviewer", {}, "/opt/x", std::nullopt},
      {"app.talvex.Talvex", {{"TalvexReview", false}}, "/opt/x", kReviewReason},
      {"app.talvex.Talvex", {{"XTalvexReview", false}}, "/opt/x", std::nullopt},
      {"app.talvex.Talvex", {}, "/home/me/Downloads/x", kLocationReason},
      {std::nullopt, {}, std::nullopt, kLocationReason},  // the executable is not known
  };
  for (const auto& test : cases) {
    const Bundle bundle(test.identifier, test.info);
    EXPECT_EQ(launchAtLoginUnavailableReason(bundle, test.executable, folders), test.reason)
        << test.identifier.value_or("(none)");
  }
}

// A service whose answers the test sets; it records the requests.
class ScriptedService final : public LoginItemService {
 public:
  LoginItemStatus status() override {
    ++statusReads;
    return current;
  }
  void registerItem() override {
    ++registrations;
    if (failure) throw std::runtime_error(*failure);
    current = LoginItemStatus::enabled;
  }
  void unregisterItem(Completion done) override {
    ++unregistrations;
    pending = std::move(done);
  }
  void openSystemSettingsLoginItems() override { ++settingsOpened; }

  LoginItemStatus current = LoginItemStatus::notRegistered;
  std::optional<std::string> failure;
  Completion pending;
  int statusReads = 0;
  int registrations = 0;
  int unregistrations = 0;
  int settingsOpened = 0;
};

TEST(LaunchAtLoginControllerTest, ApprovalPendingCountsAsRegisteredAndTurnsOffByUnregistering) {
  ManualMainExecutor executor;
  auto service = std::make_shared<ScriptedService>();
  service->current = LoginItemStatus::requiresApproval;
  const auto controller = LaunchAtLoginController::make(executor, service, std::nullopt);
  EXPECT_TRUE(controller->isRegistered());

  controller->setEnabled(false);
  EXPECT_TRUE(controller->isUpdating().get());
  EXPECT_EQ(service->unregistrations, 0);  // runs as a task of its own
  executor.runUntilIdle();
  ASSERT_EQ(service->unregistrations, 1);
  EXPECT_TRUE(controller->isUpdating().get());  // until the removal completes

  service->current = LoginItemStatus::notRegistered;
  service->pending(nullptr);
  EXPECT_TRUE(controller->isUpdating().get());  // the result comes back on the main executor
  executor.runUntilIdle();
  EXPECT_FALSE(controller->isUpdating().get());
  EXPECT_FALSE(controller->isRegistered());
  EXPECT_EQ(controller->errorMessage().get(), std::nullopt);

  controller->openSystemSettingsLoginItems();
  EXPECT_EQ(service->settingsOpened, 1);
}

TEST(LaunchAtLoginControllerTest, NotFoundTurnsOnByRegisteringAndAFailureKeepsItsTextUntilTheNextRequest) {
  ManualMainExecutor executor;
  auto service = std::make_shared<ScriptedService>();
  service->current = LoginItemStatus::notFound;
  service->failure = "Disk full";
  const auto controller = LaunchAtLoginController::make(executor, service, std::nullopt);
  EXPECT_FALSE(controller->isRegistered());

  controller->setEnabled(true);
  executor.runUntilIdle();
  EXPECT_EQ(service->registrations, 1);
  EXPECT_EQ(controller->errorMessage().get(), "Could not change launch at login: Disk full");
  EXPECT_FALSE(controller->isRegistered());
  EXPECT_FALSE(controller->isUpdating().get());

  service->failure.reset();
  controller->setEnabled(true);
  EXPECT_EQ(controller->errorMessage().get(), std::nullopt);  // cleared when the next request starts
  executor.runUntilIdle();
  EXPECT_TRUE(controller->isRegistered());
}

TEST(LaunchAtLoginControllerTest, UnavailableIgnoresEveryRequest) {
  ManualMainExecutor executor;
  auto service = std::make_shared<ScriptedService>();
  const auto controller = LaunchAtLoginController::make(executor, service, kLocationReason);
  const int reads = service->statusReads;
  controller->setEnabled(true);
  executor.runUntilIdle();
  EXPECT_EQ(service->registrations, 0);
  EXPECT_EQ(service->statusReads, reads);
  EXPECT_FALSE(controller->isUpdating().get());
}

TEST(LaunchAtLoginControllerTest, RemovalFinishingAfterTheControllerIsGoneIsDropped) {
  ManualMainExecutor executor;
  auto service = std::make_shared<ScriptedService>();
  service->current = LoginItemStatus::enabled;
  auto controller = LaunchAtLoginController::make(executor, service, std::nullopt);
  controller->setEnabled(false);
  executor.runUntilIdle();
  controller.reset();
  service->pending(nullptr);
  EXPECT_NO_THROW(executor.runUntilIdle());
}

}  // namespace
}  // namespace talvex
