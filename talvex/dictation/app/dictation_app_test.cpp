#include "talvex/dictation/app/dictation_app.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <semaphore>

#include "platform/sys/bundle.h"
#include "talvex/dictation/app/dictation_tray.h"
#include "talvex/dictation/app/dictation_view.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/distribution/app_updates.h"
#include "talvex/ui/appearance.h"
#include "talvex/ui/dock_presence_qt.h"
#include "talvex/ui/models/appearance_setting.h"
#include "talvex/ui/models/microphone_controller.h"
#include "test_support/dictation/dictation_model_fixture.h"
#include "test_support/ui/signals_fixture.h"

namespace talvex::dictation_app_test {
namespace {

using dictation_testing::DictationModelFixture;

class DictationAppTest : public DictationModelFixture {
 protected:
  void TearDown() override {
    app_.reset();
    updates_.reset();
    if (proceed_) proceed_->release();
    if (model && model->phase() != DictationPhase::idle) {
      model->cancel();
      EXPECT_TRUE(runUntil([&] { return model->phase() == DictationPhase::idle; }));
    }
  }

  void makeApp() {
    if (!model) makeModel();
    updates_ = AppUpdates::make(executor, *facade_.telemetry, platform::sys::Bundle{}, {});
    app_ = std::make_unique<DictationApp>(DictationAppServices{
        .model = model,
        .updates = updates_,
        .telemetry = *facade_.telemetry,
        .appearance = appearance_,
        .systemTrayAvailable = [this] { return trayAvailable_; },
        .requestQuit = [this](std::string_view name, bool busy) { quitQuestions_.emplace_back(name, busy); },
        .prepareToShow = [this] { log->push_back("prepare to show"); },
        .executor = &executor,
        .accessibilityTrusted = [] { return false; },
        .requestAccessibility = [] {},
        .exec = [this](const std::filesystem::path& executable) {
          log->push_back("exec " + executable.string());
          if (onExec_) onExec_();
        },
        .dockPresence = &presence_,
        .reachableByCommand = reachableByCommand_,
    });
    app_->delegate().alert = [this] { ++alerts_; };
    app_->delegate().quit = [this] { ++quits_; };
  }

  // Preparing (the microphone permission pending), then recording, then
  // processing (the transcriber held until the test ends).
  void prepare() {
    captureAccess->answer = std::nullopt;
    model->button(false);
    executor.runUntilIdle();
    ASSERT_EQ(model->phase(), DictationPhase::preparing);
  }
  void record() {
    prepare();
    captureAccess->grant(true);
    executor.runUntilIdle();
    ASSERT_EQ(model->phase(), DictationPhase::recording);
  }
  void process() {
    record();
    proceed_ = std::make_unique<std::binary_semaphore>(0);
    fakeTranscriber().onTranscribe = [this](const std::filesystem::path&, std::stop_token) {
      proceed_->acquire();
      return std::vector<TranscriptSegment>{};
    };
    model->button(false);
    ASSERT_EQ(model->phase(), DictationPhase::processing);
  }

  testing::SignalsFixture facade_;
  DockPresenceQt presence_{executor};
  platform::sys::DefaultsStore appearanceDefaults_{folder_.path() / "appearance.json"};
  AppearanceSetting appearance_{appearanceDefaults_};
  std::shared_ptr<AppUpdates> updates_;
  std::unique_ptr<DictationApp> app_;
  std::unique_ptr<std::binary_semaphore> proceed_;
  bool trayAvailable_ = false;
  bool reachableByCommand_ = false;
  int alerts_ = 0;
  int quits_ = 0;
  // What the exec does besides being logged (it returns only by throwing).
  std::function<void()> onExec_;
  std::vector<std::pair<std::string, bool>> quitQuestions_;
};

enum class Step { idle, loadingHistory, preparing, recording, processing };

class DictationAppSteps : public DictationAppTest, public ::testing::WithParamInterface<Step> {
 protected:
  void SetUp() override {
    makeModel(GetParam() != Step::loadingHistory);
    if (GetParam() == Step::preparing) prepare();
    if (GetParam() == Step::recording) record();
    if (GetParam() == Step::processing) process();
  }
};

TEST_P(DictationAppSteps, BusyUnlessIdleAndTheQuitGuardHoldsBeforeTheWindowIsShown) {
  const bool idle = GetParam() == Step::idle;
  EXPECT_EQ(dictationBusy(model), !idle);
  makeApp();
  ASSERT_FALSE(app_->mainWindow().isVisible());

  app_->delegate().requestTermination();
  EXPECT_EQ(alerts_, idle ? 0 : 1) << "the alert while busy";
  EXPECT_EQ(quits_, idle ? 1 : 0) << "the application stays while busy";

  app_->quitAction()->trigger();
  ASSERT_EQ(quitQuestions_.size(), 1u);
  EXPECT_EQ(quitQuestions_[0], std::make_pair(std::string("Talvex Dictation"), !idle));
}

TEST_P(DictationAppSteps, TheTrayMenuFollowsTheModel) {
  makeApp();
  DictationMenu menu(*model, [this] { log->push_back("show window"); }, [] {});
  const Step step = GetParam();
  EXPECT_EQ(menu.dictateItem()->text(), step == Step::recording ? "Stop recording" : "Dictate");
  EXPECT_EQ(menu.dictateItem()->isEnabled(), step == Step::idle || step == Step::recording);
  EXPECT_EQ(menu.translateItem()->isEnabled(), step == Step::idle);
  EXPECT_EQ(menu.cancelItem()->isVisible(), step != Step::idle);
  EXPECT_EQ(menu.statusItem()->text().toStdString(), model->status().get());
  if (step == Step::loadingHistory) {
    EXPECT_FALSE(menu.copyItem()->isEnabled());
    EXPECT_FALSE(menu.recoverItem()->isEnabled());
  }
  EXPECT_EQ(dictationTrayLabel(*model).active, step != Step::idle && step != Step::loadingHistory);
}

INSTANTIATE_TEST_SUITE_P(Steps, DictationAppSteps,
                         ::testing::Values(Step::idle, Step::loadingHistory, Step::preparing, Step::recording,
                                           Step::processing));

TEST_F(DictationAppTest, AGoneModelCountsAsBusy) {
  std::weak_ptr<DictationModel> gone;
  {
    makeModel();
    gone = model;
  }
  model.reset();
  executor.runUntilIdle();
  EXPECT_TRUE(dictationBusy(gone));
}

TEST_F(DictationAppTest, ShutdownRunsAtTheEndEvenIfTheWindowNeverAppeared) {
  makeModel();
  record();
  makeApp();
  app_->delegate().applicationWillTerminate();
  EXPECT_NE(std::find(log->begin(), log->end(), "overlay hide"), log->end());
}

TEST_F(DictationAppTest, TheMainWindowAndItsMenus) {
  makeApp();
  DictationMainWindow& window = app_->mainWindow();
  EXPECT_EQ(window.windowTitle(), "Talvex Dictation");
  EXPECT_EQ(window.objectName(), "dictation");
  EXPECT_EQ(window.size(), QSize(980, 690));
  EXPECT_EQ(window.locale().name(), "en_US");
  EXPECT_EQ(window.centralWidget(), &app_->view());
  EXPECT_EQ(app_->quitAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

  QStringList items;
  for (QAction* action : app_->applicationMenu()->actions()) {
    if (!action->isSeparator()) items << action->text();
  }
  ASSERT_GE(items.size(), 3);
  EXPECT_EQ(items[0], "About Talvex Dictation");
  EXPECT_EQ(items[1], "Check for Updates\u2026");
  EXPECT_EQ(items[2], "Update Settings\u2026");
  EXPECT_EQ(items.back(), "Quit Talvex Dictation\u2026");
  EXPECT_FALSE(app_->helpMenu()->actions().isEmpty());

  for (const char* value : {"dark", "light", "system", "sepia"}) {
    appearance_.selection().set(value);
    const QPalette expected = std::string(value) == "dark"    ? darkPalette()
                              : std::string(value) == "light" ? lightPalette()
                                                              : QApplication::palette();
    EXPECT_EQ(window.palette().color(QPalette::Window), expected.color(QPalette::Window)) << value;
    EXPECT_EQ(window.palette().color(QPalette::Text), expected.color(QPalette::Text)) << value;
  }

  app_->showSettings();
  ASSERT_NE(app_->settingsWindow(), nullptr);
  EXPECT_TRUE(app_->settingsWindow()->isVisible());
  app_->settingsWindow()->close();
}

TEST(DictationAbout, ShowsTheVersionAndTheBuildNumber) {
  using platform::sys::Bundle;
  EXPECT_EQ(aboutText(Bundle(Bundle::InfoDictionary{{"CFBundleShortVersionString", std::string("1.4.2")},
                                                    {"CFBundleVersion", std::string("245")}})),
            "Talvex Dictation\nVersion 1.4.2 (build 245)");
  EXPECT_EQ(aboutText(Bundle(Bundle::InfoDictionary{})), "Talvex Dictation\nVersion unknown (build unknown)");
}

TEST_F(DictationAppTest, EveryShowRunsTheShowActionsAndTelemetryStartsOnce) {
  facade_.telemetry->setEnabled(true);
  facade_.queue.runUntilIdle();
  facade_.client->takeEvents();
  makeApp();
  app_->delegate().model.reset();
  EXPECT_TRUE(updates_->hostIsBusy()) << "busy until the updater learns of the model";

  app_->showMainWindow();
  EXPECT_EQ(app_->appearances(), 1);
  EXPECT_FALSE(updates_->hostIsBusy());
  EXPECT_FALSE(app_->delegate().model.expired());
  EXPECT_EQ(log->back(), "prepare to show");
  app_->mainWindow().hide();
  app_->showMainWindow();
  EXPECT_EQ(app_->appearances(), 2);
  facade_.queue.runUntilIdle();
  EXPECT_EQ(facade_.client->takeEvents(), std::vector<std::string>{"app.opened"});

  record();
  EXPECT_TRUE(updates_->hostIsBusy());
}

// What a second start asks of the running copy: a minimized window comes
// back, not only its show actions.
TEST_F(DictationAppTest, ShowingTheMainWindowRestoresAMinimizedOne) {
  makeApp();
  app_->showMainWindow();
  app_->mainWindow().showMinimized();
  ASSERT_TRUE(app_->mainWindow().isMinimized());
  app_->showMainWindow();
  EXPECT_FALSE(app_->mainWindow().isMinimized());
  EXPECT_TRUE(app_->mainWindow().isVisible());
}

TEST_F(DictationAppTest, ClosingTheWindowKeepsATrayAppRunningAndOtherwiseAsksToQuit) {
  trayAvailable_ = true;
  makeApp();
  ASSERT_NE(app_->tray(), nullptr);
  app_->showMainWindow();
  EXPECT_TRUE(app_->mainWindow().close());
  EXPECT_EQ(quits_, 0);
  app_.reset();

  trayAvailable_ = false;
  makeApp();
  app_->delegate().applicationDidFinishLaunching();
  EXPECT_EQ(app_->tray(), nullptr);
  app_->showMainWindow();
  record();
  EXPECT_FALSE(app_->mainWindow().close());
  EXPECT_EQ(alerts_, 1);
  EXPECT_EQ(quits_, 0);
  EXPECT_TRUE(app_->mainWindow().isVisible());
  model->cancel();
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));

  // Another window of the app keeps it reachable; the last one to go ends it.
  app_->showSettings();
  EXPECT_TRUE(app_->mainWindow().close());
  executor.runUntilIdle();
  EXPECT_EQ(presence_.presence().activationPolicy().get(), ActivationPolicy::regular);
  EXPECT_EQ(quits_, 0);
  app_->settingsWindow()->close();
  executor.runUntilIdle();
  EXPECT_EQ(presence_.presence().activationPolicy().get(), ActivationPolicy::accessory);
  EXPECT_EQ(quits_, 1);
}

// Started by the toggle command a desktop shortcut runs, without a tray: the
// command reaches the run, so it neither ends nor shows its window (which
// would take the focus from the field) when its last window goes.
TEST_F(DictationAppTest, ARunStartedByTheToggleCommandGoesOnWithNoWindowAndNoTray) {
  reachableByCommand_ = true;
  makeApp();
  app_->delegate().applicationDidFinishLaunching();
  ASSERT_EQ(app_->tray(), nullptr);
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    if (busy) record();
    app_->showSettings();
    app_->settingsWindow()->close();
    executor.runUntilIdle();
    EXPECT_EQ(presence_.presence().activationPolicy().get(), ActivationPolicy::accessory);
    EXPECT_EQ(quits_, 0);
    EXPECT_FALSE(app_->mainWindow().isVisible());
  }
}

TEST_F(DictationAppTest, AClickOnTheTrayIconBringsBackAnAppRunningInTheBackground) {
  trayAvailable_ = true;
  makeApp();
  app_->delegate().applicationDidFinishLaunching();
  app_->showMainWindow();
  log->clear();
  emit app_->tray()->icon().activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(log->empty()) << "shown already: the click only opens the menu";

  app_->mainWindow().close();
  executor.runUntilIdle();
  ASSERT_EQ(presence_.presence().activationPolicy().get(), ActivationPolicy::accessory);
  EXPECT_EQ(quits_, 0) << "the tray keeps it running";
  emit app_->tray()->icon().activated(QSystemTrayIcon::Trigger);
  EXPECT_EQ(log->back(), "prepare to show");
  EXPECT_TRUE(app_->mainWindow().isVisible());
}

TEST_F(DictationAppTest, TrayMenuActionsAndHistory) {
  makeApp();
  std::vector<std::string> shown;
  DictationMenu menu(*model, [&] { shown.push_back(model->section().get()); }, [] {});
  EXPECT_FALSE(menu.recoverItem()->isEnabled()) << "empty history";
  EXPECT_FALSE(menu.copyItem()->isEnabled());
  ASSERT_EQ(model->target().get(), "original");
  menu.translateItem()->trigger();
  EXPECT_EQ(shown, std::vector<std::string>{"Translate"});
  EXPECT_EQ(model->phase(), DictationPhase::idle);
  menu.openItem()->trigger();
  EXPECT_EQ(shown.size(), 2u);

  model->setTarget("de");
  captureAccess->answer = std::nullopt;
  menu.translateItem()->trigger();
  executor.runUntilIdle();
  EXPECT_EQ(model->phase(), DictationPhase::preparing) << "a translation dictation starts";
  EXPECT_TRUE(menu.cancelItem()->isVisible());
  menu.cancelItem()->trigger();
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
  EXPECT_FALSE(menu.cancelItem()->isVisible());
}

TEST_F(DictationAppTest, SavedResultsEnableCopyAndRecover) {
  saved({"hello"}, Date{});
  makeModel();
  makeApp();
  DictationMenu menu(*model, [] {}, [] {});
  EXPECT_TRUE(menu.copyItem()->isEnabled());
  EXPECT_TRUE(menu.recoverItem()->isEnabled());
  menu.copyItem()->trigger();
  EXPECT_EQ(pasteboard.contents, "hello");

  // The status changes often; the newest copyable result is looked for only
  // when the history changes.
  const int lookups = menu.copyableLookups();
  model->setSelected(std::nullopt);
  model->copyResult(model->history().get().front(), false);
  model->setTarget("pt");
  EXPECT_EQ(menu.copyableLookups(), lookups);
  model->retry(model->history().get().front(), false);
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
  EXPECT_GT(menu.copyableLookups(), lookups);
  EXPECT_LT(menu.copyableLookups(), lookups + 4) << "one per change of the history";
}

class MutedInput final : public AudioInputDevices {
 public:
  std::optional<AudioDeviceId> defaultInputDevice() override { return 1; }
  bool hasMute(AudioDeviceId) override { return true; }
  std::optional<std::uint32_t> readMute(AudioDeviceId) override { return 1; }
  std::optional<bool> isMuteSettable(AudioDeviceId) override { return true; }
  bool writeMute(AudioDeviceId, std::uint32_t) override { return true; }
  std::optional<std::string> name(AudioDeviceId) override { return "Microphone"; }
};

TEST_F(DictationAppTest, ARelaunchEndsTheRunAsQuittingDoesAndOneThatFailsLeavesItRunning) {
  makeModel();
  model->setShortcutEnabled(true);
  makeApp();
  // A session with usage statistics on is marked while it runs.
  const std::string marker = "talvex.session.active.v1.org.example.Dictation";
  facade_.telemetry->setEnabled(true);
  facade_.telemetry->start();
  ASSERT_EQ(facade_.defaults->boolean(marker), true);
  std::optional<bool> markedAtExec;
  onExec_ = [&] {
    markedAtExec = facade_.defaults->boolean(marker);
    throw std::runtime_error("The updated app could not be started: Permission denied.");
  };
  log->clear();
  EXPECT_THROW(app_->relaunch("/opt/talvex/talvex-dictation"), std::runtime_error);
  // The model was shut down before the exec, as at a quit...
  const auto exec = std::find(log->begin(), log->end(), "exec /opt/talvex/talvex-dictation");
  ASSERT_NE(exec, log->end());
  EXPECT_NE(std::find(log->begin(), exec, "unregister 2"), exec) << ::testing::PrintToString(*log);
  EXPECT_FALSE(markedAtExec) << "a clean end, not a crash, for the next start to see";
  // ...and runs on: the hot key is registered again, the session is marked
  // again and dictation works.
  EXPECT_EQ(hotKeys->byID().count(2), 1u);
  EXPECT_EQ(facade_.defaults->boolean(marker), true);
  model->button(false);
  executor.runUntilIdle();
  EXPECT_EQ(model->phase(), DictationPhase::recording);
  model->cancel();
}

TEST_F(DictationAppTest, AMutedIdleInputShowsAMutedInactiveIcon) {
  DictationModelServices made = services();
  made.microphoneState = MicrophoneController::make(executor, std::make_shared<MutedInput>());
  model = DictationModel::make(std::move(made));
  ASSERT_TRUE(runUntil([&] { return !model->loadingHistory().get(); }));
  model->microphoneState().refresh();
  executor.runUntilIdle();
  DictationTray tray(*model, [] {}, [] {});
  EXPECT_EQ(tray.label(), AudioMenuBarLabel(AudioMenuBarLabel::Product::dictation, false, true));
  EXPECT_EQ(tray.icon().toolTip(), "Talvex Dictation, microphone muted");
}

}  // namespace
}  // namespace talvex::dictation_app_test
