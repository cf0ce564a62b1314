#include "talvex/ui/models/dock_presence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "talvex/core/manual_main_executor.h"

namespace talvex {
namespace {

class FakeWindows final : public DockWindowList {
 public:
  std::vector<DockWindow> windows() const override {
    ++reads;
    return list;
  }
  bool applicationHidden() const override { return hidden; }

  DockWindow& add(DockWindow window) {
    window.id = nextId++;
    list.push_back(window);
    return list.back();
  }
  DockWindow& get(DockWindowId id) {
    return *std::find_if(list.begin(), list.end(), [id](const DockWindow& w) { return w.id == id; });
  }

  std::vector<DockWindow> list;
  bool hidden = false;
  mutable int reads = 0;
  DockWindowId nextId = 1;
};

constexpr DockWindow titledWindow{.panel = false, .titled = true, .visible = true, .minimized = false};

class DockPresenceTest : public ::testing::Test {
 protected:
  DockPresenceTest() {
    changes = presence->activationPolicy().observe([this](ActivationPolicy p) { heard.push_back(p); });
  }
  ActivationPolicy policy() const { return presence->activationPolicy().get(); }

  ManualMainExecutor executor;
  FakeWindows windows;
  std::unique_ptr<DockPresence> presence = std::make_unique<DockPresence>(executor, windows);
  std::vector<ActivationPolicy> heard;
  Subscription changes;
};

TEST_F(DockPresenceTest, ClosingTheLastTitledWindowMakesTheAppAccessoryOnTheNextPassButMinimizingDoesNot) {
  const DockWindowId main = windows.add(titledWindow).id;
  windows.add({.panel = true, .titled = false, .visible = true});  // a floating overlay
  presence->start();
  executor.runUntilIdle();
  EXPECT_EQ(policy(), ActivationPolicy::regular);

  windows.get(main).visible = false;
  windows.get(main).minimized = true;
  presence->windowChanged();
  executor.runUntilIdle();
  EXPECT_EQ(policy(), ActivationPolicy::regular);

  windows.get(main).minimized = false;  // restored, then closed
  presence->windowChanged();
  EXPECT_EQ(policy(), ActivationPolicy::regular);  // not before the queued pass
  executor.runPass();
  EXPECT_EQ(policy(), ActivationPolicy::accessory);
  EXPECT_EQ(heard, std::vector<ActivationPolicy>{ActivationPolicy::accessory});
}

TEST_F(DockPresenceTest, PanelsAndUntitledWindowsCountOnlyWhileRegistered) {
  const DockWindow kinds[] = {
      {.panel = true, .titled = true, .visible = true},
      {.panel = false, .titled = false, .visible = true},
      {.panel = true, .titled = false, .visible = false, .minimized = true},
  };
  for (const DockWindow& kind : kinds) {
    FakeWindows windows;
    ManualMainExecutor executor;
    DockPresence presence(executor, windows);
    const DockWindowId id = windows.add(kind).id;
    presence.start();
    executor.runUntilIdle();
    EXPECT_EQ(presence.activationPolicy().get(), ActivationPolicy::accessory);

    presence.registerEditorWindow(id);
    executor.runUntilIdle();
    EXPECT_EQ(presence.activationPolicy().get(), ActivationPolicy::regular);

    presence.windowReleased(id);
    windows.list.clear();
    presence.windowChanged();
    executor.runUntilIdle();
    EXPECT_EQ(presence.activationPolicy().get(), ActivationPolicy::accessory);
  }
}

TEST_F(DockPresenceTest, RegisteringAnEditorBeforeStartAlreadyReconciles) {
  const DockWindowId overlay = windows.add({.panel = true, .titled = false, .visible = false}).id;
  presence->windowChanged();  // no window events before start
  EXPECT_EQ(executor.queuedCount(), 0u);
  presence->registerEditorWindow(overlay);
  executor.runUntilIdle();
  EXPECT_EQ(policy(), ActivationPolicy::accessory);
}

TEST_F(DockPresenceTest, AHiddenApplicationKeepsItsPolicyUntilUnhidden) {
  const DockWindowId main = windows.add(titledWindow).id;
  presence->start();
  executor.runUntilIdle();
  windows.hidden = true;
  windows.get(main).visible = false;
  presence->windowChanged();
  executor.runUntilIdle();
  EXPECT_EQ(policy(), ActivationPolicy::regular);

  windows.hidden = false;
  presence->windowChanged();  // unhide
  executor.runUntilIdle();
  EXPECT_EQ(policy(), ActivationPolicy::accessory);
}

TEST_F(DockPresenceTest, BackgroundWindowsCountAgainOnlyOnceTheyBecomeKey) {
  const DockWindowId main = windows.add(titledWindow).id;
  const DockWindowId settings = windows.add({.panel = false, .titled = true, .visible = false}).id;
  const DockWindow overlay = windows.add({.panel = true, .titled = false, .visible = true});

  presence->didChooseBackground();  // ignored before start
  presence->start();
  executor.runUntilIdle();
  EXPECT_EQ(policy(), ActivationPolicy::regular);

  windows.get(main).visible = false;  // the confirmation hid it
  presence->didChooseBackground();
  EXPECT_EQ(policy(), ActivationPolicy::accessory);  // at once, not on the next pass

  windows.get(main).visible = true;  // shown again without becoming key
  windows.get(settings).visible = true;
  presence->windowChanged();
  executor.runUntilIdle();
  EXPECT_EQ(policy(), ActivationPolicy::accessory);

  presence->windowBecameKey(overlay);  // not a candidate: no change
  EXPECT_EQ(policy(), ActivationPolicy::accessory);
  presence->windowBecameKey(windows.get(settings));
  EXPECT_EQ(policy(), ActivationPolicy::regular);  // at once
  executor.runUntilIdle();
  EXPECT_EQ(policy(), ActivationPolicy::regular);
  EXPECT_EQ(heard, (std::vector<ActivationPolicy>{ActivationPolicy::accessory, ActivationPolicy::regular}));
}

TEST_F(DockPresenceTest, ManyNotificationsInOnePassReconcileOnce) {
  windows.add(titledWindow);
  presence->start();
  executor.runUntilIdle();
  const int before = windows.reads;
  for (int i = 0; i < 50; ++i) presence->windowChanged();
  presence->windowBecameKey(windows.list[0]);
  EXPECT_EQ(executor.queuedCount(), 1u);
  executor.runPass();
  EXPECT_EQ(windows.reads, before + 1);

  presence->windowChanged();  // the next pass gets its own
  executor.runPass();
  EXPECT_EQ(windows.reads, before + 2);

  presence->windowChanged();
  presence.reset();  // the queued reconciliation holds the controller weakly
  EXPECT_EQ(executor.runUntilIdle(), 1u);
  EXPECT_EQ(windows.reads, before + 2);
}

TEST_F(DockPresenceTest, PrepareToShowMakesRegularAtOnceAndChangesNothingWhenRegular) {
  presence->prepareToShow();
  EXPECT_TRUE(heard.empty());
  presence->start();
  executor.runUntilIdle();  // no windows: accessory
  presence->prepareToShow();
  EXPECT_EQ(heard, (std::vector<ActivationPolicy>{ActivationPolicy::accessory, ActivationPolicy::regular}));
}

}  // namespace
}  // namespace talvex
