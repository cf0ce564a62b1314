#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "talvex/core/manual_main_executor.h"
#include "talvex/distribution/app_updates.h"
#include "talvex/ui/app_distribution_settings.h"
#include "talvex/ui/check_for_app_updates.h"
#include "talvex/ui/control_focus.h"
#include "talvex/ui/launch_at_login_settings.h"
#include "talvex/ui/message_box_update_driver.h"
#include "talvex/ui/models/launch_at_login_controller.h"
#include "talvex/ui/pending_update_notices.h"
#include "test_support/ui/scripted_update_engine.h"
#include "test_support/ui/signals_fixture.h"

namespace talvex::app_update_views_test {

const QString kRunning = QStringLiteral("Updates use the internet. App content is never included in update checks.");

// Launch at login, available and off.
class OffLoginItems final : public LoginItemService {
 public:
  LoginItemStatus status() override { return LoginItemStatus::notRegistered; }
  void registerItem() override {}
  void unregisterItem(Completion done) override { done(nullptr); }
  void openSystemSettingsLoginItems() override {}
};

class AppUpdateViewsTest : public ::testing::Test {
 protected:
  AppUpdateViewsTest() {
    updates = AppUpdates::make(executor, *facade.telemetry, testing::publishedUpdatesBundle(), script.factory());
  }
  ~AppUpdateViewsTest() override {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMessageBox*>(widget) != nullptr) delete widget;
    }
  }

  void startRunning() {
    updates->start([this] { return busy; });
    executor.runUntilIdle();
  }
  std::unique_ptr<AppDistributionSettings> settings() {
    return std::make_unique<AppDistributionSettings>(
        *updates, true, LaunchAtLoginController::make(executor, std::make_shared<OffLoginItems>(), std::nullopt),
        *facade.telemetry);
  }
  void holdUpdate() {
    ASSERT_TRUE(script.delegate->shouldPostponeRelaunch(UpdateItem{}, [this] { ++installs; }));
  }

  testing::SignalsFixture facade;
  ManualMainExecutor executor;
  testing::EngineScript script;
  std::shared_ptr<AppUpdates> updates;
  bool busy = true;
  int installs = 0;
};

TEST_F(AppUpdateViewsTest, SettingsEnableEachControlByTheUpdatesState) {
  const auto view = settings();
  EXPECT_EQ(view->size(), QSize(520, 540));
  EXPECT_TRUE(view->busy());
  EXPECT_EQ(view->launchAtLogin()->noteLabel()->text(),
            "Applies only to this app. Recording does not start automatically.");
  for (QWidget* control :
       std::vector<QWidget*>{view->automaticChecksToggle(), view->automaticDownloadsToggle(), view->checkButton()}) {
    EXPECT_TRUE(hasTalvexControlFocus(control));
    EXPECT_FALSE(control->isEnabled()) << "nothing before start";
  }
  EXPECT_EQ(view->messageLabel()->text(), "Updates are not published for this build yet.");

  script.values[UpdaterProperty::canCheckForUpdates] = true;
  startRunning();
  EXPECT_TRUE(view->automaticChecksToggle()->isEnabled());
  EXPECT_FALSE(view->automaticChecksToggle()->isChecked());
  EXPECT_FALSE(view->automaticDownloadsToggle()->isEnabled()) << "automatic checks are off";
  EXPECT_TRUE(view->checkButton()->isEnabled());
  view->checkButton()->click();
  EXPECT_EQ(script.checks, 1);
  script.set(UpdaterProperty::canCheckForUpdates, false);
  executor.runUntilIdle();
  EXPECT_FALSE(view->checkButton()->isEnabled());

  // The toggle shows the engine's value once the mirror brings it.
  view->automaticChecksToggle()->click();
  EXPECT_FALSE(view->automaticChecksToggle()->isChecked());
  executor.runUntilIdle();
  EXPECT_TRUE(view->automaticChecksToggle()->isChecked());
  EXPECT_TRUE(view->automaticDownloadsToggle()->isEnabled());
  EXPECT_TRUE(view->busy()) << "kept, and drives nothing";
}

TEST_F(AppUpdateViewsTest, PendingControlsAndNoticesAppearOnlyWithTheirHook) {
  startRunning();
  const auto view = settings();
  CheckForAppUpdates commands(*updates, false);
  PendingWorkUpdateNotice workNotice(*updates);
  PendingTerminalUpdateNotice terminalNotice(*updates);
  const auto shown = [&] {
    return std::vector<bool>{!view->closeSessionsButton()->isHidden(),
                             !view->workActionButton()->isHidden(),
                             commands.closeSessionsAction()->isVisible(),
                             commands.workAction()->isVisible(),
                             !workNotice.bar()->isHidden(),
                             !terminalNotice.bar()->isHidden()};
  };
  const std::vector<bool> none(6, false);

  int workRuns = 0;
  updates->configurePendingWorkAction("Stop Recording", "Waiting for the recording to stop.", [&] { ++workRuns; });
  EXPECT_EQ(shown(), none) << "nothing is held";
  holdUpdate();
  EXPECT_EQ(shown(), (std::vector<bool>{false, true, false, true, true, false}));
  EXPECT_EQ(view->workActionButton()->text(), "Stop Recording");
  EXPECT_EQ(commands.workAction()->text(), "Stop Recording");
  EXPECT_EQ(workNotice.button()->text(), "Stop Recording");
  EXPECT_EQ(workNotice.messageLabel()->text(), "Waiting for the recording to stop.");
  workNotice.button()->click();
  EXPECT_EQ(workRuns, 1);
  EXPECT_EQ(installs, 0) << "the host stays busy";

  updates->configureSessionClosureConfirmation([] { return true; });
  EXPECT_EQ(shown(), std::vector<bool>(6, true));
  EXPECT_EQ(terminalNotice.button()->text(), "Close Sessions and Update\u2026");
  terminalNotice.button()->click();
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(shown(), none);
}

TEST_F(AppUpdateViewsTest, MenuItemsFollowTheirCommands) {
  EXPECT_EQ(AppUpdatesMenuItems::pendingWorkMenuItem(*updates), nullptr);
  std::unique_ptr<QAction> check(AppUpdatesMenuItems::menuItem(*updates));
  EXPECT_EQ(check->text(), "Check for Updates\u2026");
  EXPECT_TRUE(check->shortcut().isEmpty());
  EXPECT_FALSE(check->isEnabled());
  script.values[UpdaterProperty::canCheckForUpdates] = true;
  startRunning();
  EXPECT_TRUE(check->isEnabled());
  check->trigger();
  EXPECT_EQ(script.checks, 1);

  int workRuns = 0;
  updates->configurePendingWorkAction("Finish Transcription", "Waiting.", [&] { ++workRuns; });
  std::unique_ptr<QAction> work(AppUpdatesMenuItems::pendingWorkMenuItem(*updates));
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->text(), "Finish Transcription");
  EXPECT_FALSE(work->isVisible());
  holdUpdate();
  EXPECT_TRUE(work->isVisible());
  EXPECT_TRUE(work->isEnabled());
  work->trigger();
  EXPECT_EQ(workRuns, 1);
  script.delegate->didAbortWithError(UpdaterError(UpdaterError::Code::installationDeferred, "deferred"));
  EXPECT_FALSE(work->isVisible());
}

TEST_F(AppUpdateViewsTest, UpdateSettingsOpensOneWindowAndShowsItAgain) {
  const auto keeper = installUpdateSettingsWindow(*updates);
  CheckForAppUpdates commands(*updates, false);
  std::unique_ptr<QAction> preferences(AppUpdatesMenuItems::preferencesMenuItem(*updates));
  const auto windows = [] {
    int count = 0;
    for (const QWidget* widget : QApplication::topLevelWidgets()) count += widget->windowTitle() == "Update Settings";
    return count;
  };
  EXPECT_EQ(windows(), 0);
  commands.settingsAction()->trigger();
  ASSERT_NE(keeper->window(), nullptr);
  QWidget* window = keeper->window();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->size(), QSize(520, 540));
  window->close();
  commands.settingsAction()->trigger();
  preferences->trigger();
  EXPECT_EQ(keeper->window(), window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(windows(), 1);
}

TEST_F(AppUpdateViewsTest, TheStatusTextChangesInPlace) {
  script.values[UpdaterProperty::canCheckForUpdates] = true;
  startRunning();
  const auto view = settings();
  const auto controls = [&] {
    return std::vector<bool>{view->automaticChecksToggle()->isEnabled(), view->automaticDownloadsToggle()->isEnabled(),
                             view->checkButton()->isEnabled(), view->closeSessionsButton()->isHidden(),
                             view->workActionButton()->isHidden()};
  };
  const auto before = controls();
  QLabel* label = view->messageLabel();
  EXPECT_EQ(label->text(), kRunning);
  script.delegate->didAbortWithError(UpdaterError(UpdaterError::Code::noUpdateFound, "none"));
  EXPECT_EQ(view->messageLabel(), label);
  EXPECT_EQ(label->text(), "You're up to date.");
  script.delegate->didAbortWithError(UpdaterError(UpdaterError::Code::badSignature, "bad"));
  EXPECT_EQ(label->text(), "The update was not installed. You can check for updates again.");
  EXPECT_EQ(controls(), before);
}

// Finds the open message box and presses the button titled `title`.
bool pressInMessageBox(const QString& title) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box == nullptr || !box->isVisible()) continue;
    for (QAbstractButton* button : box->buttons()) {
      if (button->text() == title) {
        button->click();
        return true;
      }
    }
  }
  return false;
}

TEST_F(AppUpdateViewsTest, DialogsReplyOnceWithTheUsersChoice) {
  MessageBoxUpdateDriver driver;
  UpdateItem item;
  item.version = "246";
  item.shortVersion = "1.4";
  struct Case {
    QString press;  // empty: the box is closed with Escape
    bool ready;
    UpdateChoice expected;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("Install Update"), false, UpdateChoice::install},
      {QStringLiteral("Later"), false, UpdateChoice::later},
      {QStringLiteral("Install and Relaunch"), true, UpdateChoice::install},
      {QString(), true, UpdateChoice::later},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.press.toStdString());
    std::vector<UpdateChoice> replies;
    const auto reply = [&](UpdateChoice choice) { replies.push_back(choice); };
    if (c.ready) {
      driver.showReadyToInstall(item, reply);
    } else {
      driver.showUpdateFound(item, true, reply);
    }
    EXPECT_TRUE(replies.empty()) << "the dialog does not block";
    if (c.press.isEmpty()) {
      QMessageBox* open = nullptr;
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) open = box;
      }
      ASSERT_NE(open, nullptr);
      EXPECT_TRUE(open->informativeText().contains("1.4 (246)"));
      open->reject();
    } else {
      ASSERT_TRUE(pressInMessageBox(c.press));
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(replies, std::vector<UpdateChoice>{c.expected});
  }
}

}  // namespace talvex::app_update_views_test
