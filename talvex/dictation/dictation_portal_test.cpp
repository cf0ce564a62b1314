#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/portal_hot_key_service.h"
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

}  // namespace
}  // namespace talvex::dictation_testing
