#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/accessibility.h"
#include "platform/desktop/portal_hot_key_service.h"
#include "platform/desktop/remote_desktop_key_poster.h"
#include "talvex/dictation/dictation_model.h"
#include "test_support/desktop/session_bus.h"
#include "test_support/desktop/stand_in_portal.h"
#include "test_support/dictation/dictation_model_fixture.h"

// The dictation's hot keys through the desktop portal's global shortcuts,
// against a stand-in portal on a session bus of the test's own.
namespace talvex::dictation_testing {
namespace {

using test_support::desktop::StandInPortal;

class DictationPortal : public DictationModelFixture {
 protected:
  DictationPortal() {
    insertion->field = InsertionTarget{.pid = 4242, .field = {}, .selection = std::nullopt, .appName = "Editor"};
    fakeTranscriber().onTranscribe = [](const fs::path&, std::stop_token) {
      return std::vector<TranscriptSegment>{TranscriptSegment{.track = "You", .text = "hello"}};
    };
    defaults.setBool("shortcutEnabled", true);
  }

  // Makes the model over a portal hot-key service and waits until the
  // portal bound the dictation's shortcut.
  void makeModelOverThePortal(StandInPortal& portal) {
    hotKeyService = std::make_shared<platform::desktop::PortalHotKeyService>();
    makeModel();
    ASSERT_TRUE(portal.waitForCalls("GlobalShortcuts.BindShortcuts", 1));
  }

  test_support::desktop::PrivateSessionBus bus_;
};

// Hold mode needs the release as well as the press: the portal's Activated
// starts the dictation and its Deactivated ends it.
TEST_F(DictationPortal, HoldModeRecordsFromActivationToDeactivation) {
  StandInPortal portal;
  defaults.setString("mode", std::string(toString(DictationMode::hold)));
  makeModelOverThePortal(portal);
  ASSERT_FALSE(model->shortcutsByCommand());
  ASSERT_EQ(portal.bound().size(), 1u);
  EXPECT_EQ(portal.bound().front().preferredTrigger, "ALT+LOGO+d");

  portal.activate("TLVX-2");
  ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::recording; }));
  EXPECT_EQ(insertion->askedFor.back(), 4242);
  portal.deactivate("TLVX-2");
  ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::idle && !insertion->inserted.empty(); }));
  EXPECT_EQ(insertion->inserted, (std::vector<std::pair<std::string, std::string>>{{"Editor", "hello"}}));
  EXPECT_FALSE(model->shortcutError().get());
}

TEST_F(DictationPortal, AShortcutTheUserRefusesIsShownInTheSettings) {
  StandInPortal portal(StandInPortal::Options{.bindResponse = 1});
  makeModelOverThePortal(portal);
  ASSERT_TRUE(runUntil([&] { return model->shortcutError().get().has_value(); }));
  EXPECT_NE(model->shortcutError().get()->find("did not bind"), std::string::npos);
}

// The desktop ends the shortcuts' session, then its portal restarts: the
// settings show the shortcut unbound until the portal is back and has bound
// it again, and a press then dictates.
TEST_F(DictationPortal, AShortcutWhoseSessionEndsIsShownUnboundAndBoundAgainWhenThePortalIsBack) {
  std::optional<StandInPortal> portal(std::in_place);
  makeModelOverThePortal(*portal);
  portal->closeSession(portal->boundSession());
  ASSERT_TRUE(runUntil([&] { return model->shortcutError().get().has_value(); }));

  portal.reset();
  portal.emplace();
  ASSERT_TRUE(runUntil([&] { return !model->shortcutError().get().has_value(); }))
      << ::testing::PrintToString(portal->calls());
  portal->activate("TLVX-2");
  ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::recording; }));
}

// A desktop whose focused window belongs to no application that the
// accessibility bus knows (`known` puts the focus in one that it does), as
// the insertion sees it.
class UnseenFocus final : public platform::desktop::AccessibilityBackend {
 public:
  std::atomic<bool> known{false};

  bool trusted() override { return true; }
  void requestTrust() override {}
  std::optional<platform::desktop::FrontmostApplication> frontmostApplication() override {
    if (!known) return std::nullopt;
    return platform::desktop::FrontmostApplication{4242, "Editor"};
  }
  platform::desktop::AXElement applicationElement(pid_t) override { return nullptr; }
  platform::desktop::AXResult<platform::desktop::AXElement> systemWideFocusedElement() override { return {}; }
  platform::desktop::AXResult<std::string> role(const platform::desktop::AXElement&) override { return none<std::string>(); }
  platform::desktop::AXResult<std::string> subrole(const platform::desktop::AXElement&) override {
    return none<std::string>();
  }
  platform::desktop::AXResult<pid_t> processIdentifier(const platform::desktop::AXElement&) override {
    return none<pid_t>();
  }
  platform::desktop::AXResult<platform::desktop::AXElement> focusedElement(const platform::desktop::AXElement&) override {
    return none<platform::desktop::AXElement>();
  }
  platform::desktop::AXResult<platform::desktop::AXTextRange> selectedTextRange(
      const platform::desktop::AXElement&) override {
    return none<platform::desktop::AXTextRange>();
  }
  platform::desktop::AXResult<std::string> stringForRange(const platform::desktop::AXElement&,
                                                          platform::desktop::AXTextRange) override {
    return none<std::string>();
  }
  std::int32_t setManualAccessibility(const platform::desktop::AXElement&) override {
    return platform::desktop::AXError::failure;
  }
  bool equal(const platform::desktop::AXElement& a, const platform::desktop::AXElement& b) override { return a == b; }
  platform::desktop::AXElementID identify(const platform::desktop::AXElement&) override { return {}; }

 private:
  template <class T>
  static platform::desktop::AXResult<T> none() {
    return {platform::desktop::AXError::noValue, std::nullopt};
  }
};

constexpr const char* kAwaitingPermission = "Text copied. The paste waits for the desktop's permission to type.";
constexpr std::chrono::milliseconds kPromptness = 100ms;

// Dictations by the toggle command into a window that the accessibility bus
// does not know, pasted through the portal's remote-desktop keyboard, whose
// question whether this application may type the user leaves open.
class DictationThroughTheRemoteDesktop : public DictationModelFixture {
 protected:
  ~DictationThroughTheRemoteDesktop() override {
    // The model and its insertion go before what they use.
    model.reset();
    executor.runUntilIdle();
    insertionService.reset();
  }

  void makeModelTypingThroughThePortal(std::chrono::milliseconds patience) {
    keys_.emplace(platform::desktop::RemoteDesktopKeyPoster::Options{
        .loadRestoreToken = {}, .saveRestoreToken = {}, .patience = patience, .promptness = kPromptness});
    insertionService = DictationInsertion::over(executor, focus_, pasteboard, *keys_,
                                                platform::desktop::KeystrokeWay::remoteDesktop);
    makeModel();
  }

  // Starts a dictation by the command; what the command answered.
  CommandOutcome start() {
    std::optional<CommandOutcome> answer;
    model->toggleFromCommand(false, [&](const CommandOutcome& outcome) { answer = outcome; });
    EXPECT_TRUE(runUntil([&] { return answer && model->phase() != DictationPhase::preparing; }));
    return answer.value_or(CommandOutcome{});
  }

  // A dictation of `said` by the command, started and stopped; returns once
  // it ended.
  void dictate(const std::string& said) {
    fakeTranscriber().onTranscribe = [said](const fs::path&, std::stop_token) {
      return std::vector<TranscriptSegment>{TranscriptSegment{.track = "You", .text = said}};
    };
    const CommandOutcome started = start();
    EXPECT_EQ(started, (CommandOutcome{true, "Dictation started."}));
    ASSERT_EQ(model->phase(), DictationPhase::recording);
    model->toggleFromCommand(false);
    ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::idle; }));
  }

  test_support::desktop::PrivateSessionBus bus_;
  UnseenFocus focus_;
  std::optional<platform::desktop::RemoteDesktopKeyPoster> keys_;
};

// The question stays open: each dictation ends as soon as its text is on
// the clipboard, saying that the paste waits for the desktop's permission,
// and the next one starts at once.
TEST_F(DictationThroughTheRemoteDesktop, AQuestionLeftOpenHoldsNoDictation) {
  StandInPortal portal(
      StandInPortal::Options{.globalShortcuts = false, .remoteDesktop = true, .startResponse = std::nullopt});
  makeModelTypingThroughThePortal(60s);
  const auto began = std::chrono::steady_clock::now();
  for (const std::string said : {"hello", "world"}) {
    SCOPED_TRACE(said);
    dictate(said);
    EXPECT_EQ(model->status().get(), kAwaitingPermission);
    EXPECT_EQ(model->pageStatus(false).get(), kAwaitingPermission);
    EXPECT_EQ(overlay->failure, kAwaitingPermission) << "told where the user looks";
    EXPECT_EQ(pasteboard.contents, said);
    EXPECT_FALSE(model->error().get());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_EQ(start(), (CommandOutcome{true, "Dictation started."}));
  EXPECT_EQ(portal.calls(), (std::vector<std::string>{"RemoteDesktop.CreateSession", "RemoteDesktop.SelectDevices",
                                                      "RemoteDesktop.Start"}));
  EXPECT_TRUE(portal.keysyms().empty());
}

// The user answers at last, or never: only the latest text waiting is
// pasted, and only into the window it was dictated in, while no dictation
// runs; otherwise it stays on the clipboard and the status says why.
TEST_F(DictationThroughTheRemoteDesktop, TheLateAnswerPastesOnlyTheLatestTextIntoItsOwnWindow) {
  struct Row {
    const char* name;
    std::optional<std::uint32_t> answer;  // none: the user never answers
    // Before the answer comes.
    std::function<void()> meanwhile;
    bool pasted;
    std::string status;
  };
  const auto nothing = [] {};
  const Row rows[] = {
      {"allowed", 0u, nothing, true, "Paste requested in the focused window. A copy is available."},
      {"refused", 1u, nothing, false,
       "The desktop did not allow typing into other windows. Text copied for pasting."},
      {"never answered", std::nullopt, nothing, false,
       "The desktop did not answer whether typing into other windows is allowed. Text copied for pasting."},
      {"allowed while the next dictation records", 0u,
       [this] { EXPECT_TRUE(start().changed); }, false, "Listening\u2026"},
      {"allowed once the focus is in an application accessibility knows", 0u,
       [this] { focus_.known = true; }, false,
       "The field changed or does not allow insertion. Text copied for pasting."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StandInPortal portal(
        StandInPortal::Options{.globalShortcuts = false, .remoteDesktop = true, .startResponse = std::nullopt});
    focus_.known = false;
    makeModelTypingThroughThePortal(row.answer ? 60s : 3s);
    dictate("hello");
    dictate("world");
    ASSERT_EQ(model->status().get(), kAwaitingPermission);
    row.meanwhile();
    if (row.answer) portal.answerStarts(*row.answer);
    ASSERT_TRUE(runUntil([&] { return model->status().get() == row.status; })) << model->status().get();
    if (row.pasted) {
      ASSERT_TRUE(portal.waitForCalls("RemoteDesktop.NotifyKeyboardKeysym", 4));
      EXPECT_EQ(pasteboard.contents, "world");
    }
    // Whatever else was to come has come.
    std::this_thread::sleep_for(200ms);
    executor.runUntilIdle();
    EXPECT_EQ(portal.keysyms().size(), row.pasted ? 4u : 0u) << "one paste at most: the latest text's";
    EXPECT_EQ(pasteboard.contents, "world");
    EXPECT_EQ(model->status().get(), row.status);
    model.reset();
    executor.runUntilIdle();
    insertionService.reset();
    keys_.reset();
  }
}

}  // namespace
}  // namespace talvex::dictation_testing
