#include "talvex/ui/launch_at_login_settings.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <stdexcept>

#include "talvex/core/manual_main_executor.h"
#include "talvex/ui/control_focus.h"
#include "platform/sys/directories.h"
#include "platform/sys/files.h"
#include "talvex/ui/models/launch_at_login_controller.h"
#include "talvex/ui/models/xdg_autostart_login_items.h"

namespace talvex::launch_at_login_settings_test {

const QString kDetail = QStringLiteral("Applies only to this app. Recording does not start automatically.");

class StubLoginItems final : public LoginItemService {
 public:
  LoginItemStatus status() override {
    ++reads;
    return current;
  }
  void registerItem() override {
    if (failure) throw std::runtime_error(*failure);
    current = LoginItemStatus::enabled;
  }
  void unregisterItem(Completion done) override {
    current = LoginItemStatus::notRegistered;
    done(nullptr);
  }
  void openSystemSettingsLoginItems() override { ++opened; }

  LoginItemStatus current = LoginItemStatus::notRegistered;
  std::optional<std::string> failure;
  int reads = 0;
  int opened = 0;
};

class LaunchAtLoginSettingsTest : public ::testing::Test {
 protected:
  std::unique_ptr<LaunchAtLoginSettings> section(std::optional<std::string> reason = std::nullopt) {
    return std::make_unique<LaunchAtLoginSettings>(
        kDetail, LaunchAtLoginController::make(executor, items, std::move(reason)));
  }

  ManualMainExecutor executor;
  std::shared_ptr<StubLoginItems> items = std::make_shared<StubLoginItems>();
};

TEST_F(LaunchAtLoginSettingsTest, SwitchFollowsTheStatusAndTheNoteTakesTheMostImportantText) {
  const auto view = section();
  EXPECT_EQ(view->title(), "Startup");
  EXPECT_EQ(view->toggle()->text(), "Launch at login");
  EXPECT_EQ(view->toggle()->accessibleDescription(), "Open this app automatically when you log in to your computer");
  EXPECT_TRUE(hasTalvexControlFocus(view->toggle()));
  EXPECT_FALSE(view->toggle()->isChecked());
  EXPECT_TRUE(view->toggle()->isEnabled());
  EXPECT_EQ(view->noteLabel()->text(), kDetail);
  EXPECT_FALSE(view->loginItemsButton()->isVisibleTo(view.get()));
  EXPECT_FALSE(view->progressRow()->isVisibleTo(view.get()));
  EXPECT_FALSE(view->errorLabel()->isVisibleTo(view.get()));

  // Approval pending: on, with the approval text and the button in place of the detail.
  items->current = LoginItemStatus::requiresApproval;
  view->show();  // showing reads the status again
  EXPECT_TRUE(view->toggle()->isChecked());
  EXPECT_EQ(view->noteLabel()->text(), "Approval is needed in System Settings before this app can launch at login.");
  EXPECT_TRUE(view->loginItemsButton()->isVisibleTo(view.get()));
  view->loginItemsButton()->click();
  EXPECT_EQ(items->opened, 1);

  // Coming back to the application reads it again; other state changes do not.
  items->current = LoginItemStatus::notFound;
  const int reads = items->reads;
  emit qApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_EQ(items->reads, reads);
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_FALSE(view->toggle()->isChecked());
  EXPECT_EQ(view->noteLabel()->text(), kDetail);
}

TEST_F(LaunchAtLoginSettingsTest, UnavailableShowsTheReasonAndADisabledSwitchWithTheRegistration) {
  items->current = LoginItemStatus::enabled;
  const auto view = section("Launch at login is unavailable in review builds.");
  EXPECT_TRUE(view->toggle()->isChecked());
  EXPECT_FALSE(view->toggle()->isEnabled());
  EXPECT_EQ(view->noteLabel()->text(), "Launch at login is unavailable in review builds.");
}

TEST_F(LaunchAtLoginSettingsTest, ChangeShowsProgressThenTheFailureInRedAndTheTrueStatus) {
  items->failure = "Cannot write the entry";
  const auto view = section();
  view->toggle()->click();
  EXPECT_FALSE(view->toggle()->isChecked());  // not the user's value: the request has not run
  EXPECT_FALSE(view->toggle()->isEnabled());
  EXPECT_TRUE(view->progressRow()->isVisibleTo(view.get()));
  EXPECT_TRUE(view->progressRow()->findChild<QLabel*>()->text() == QStringLiteral("Updating startup preference\u2026"));

  executor.runUntilIdle();
  EXPECT_FALSE(view->progressRow()->isVisibleTo(view.get()));
  EXPECT_TRUE(view->toggle()->isEnabled());
  EXPECT_FALSE(view->toggle()->isChecked());
  EXPECT_TRUE(view->errorLabel()->isVisibleTo(view.get()));
  EXPECT_EQ(view->errorLabel()->text(), "Could not change launch at login: Cannot write the entry");
  EXPECT_EQ(view->errorLabel()->palette().color(QPalette::WindowText), QColor(Qt::red));
  EXPECT_TRUE(view->errorLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);

  items->failure.reset();
  view->toggle()->click();
  EXPECT_FALSE(view->errorLabel()->isVisibleTo(view.get()));
  executor.runUntilIdle();
  EXPECT_TRUE(view->toggle()->isChecked());
}

// The test program runs from the build folder, like a copy started there.
TEST_F(LaunchAtLoginSettingsTest, CopyOutsideTheInstallFoldersIsAskedToBeInstalled) {
  const auto executable = platform::sys::runningExecutable();
  if (executable && runsFromInstallFolder(*executable, launchAtLoginInstallFolders(platform::sys::homeDirectory()))) {
    GTEST_SKIP() << "built inside an install folder";
  }
  LaunchAtLoginSettings view(kDetail);
  EXPECT_EQ(view.noteLabel()->text(),
            "Install this app under /usr, /opt or ~/.local and reopen it to enable launch at login.");
  EXPECT_FALSE(view.toggle()->isEnabled());
  EXPECT_FALSE(view.toggle()->isChecked());
}

}  // namespace talvex::launch_at_login_settings_test
