#include "talvex/ui/dock_presence_qt.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <QtTest/QTest>
#include <memory>

#include "talvex/ui/qt_main_executor.h"

namespace talvex {
namespace {

class DockPresenceQtTest : public ::testing::Test {
 protected:
  ActivationPolicy settle() {
    QApplication::processEvents();
    QApplication::processEvents();
    return dock.presence().activationPolicy().get();
  }

  QtMainExecutor executor;
  DockPresenceQt dock{executor};
};

TEST_F(DockPresenceQtTest, FollowsTheTitledWindowsOfTheApplication) {
  QWidget overlay(nullptr, Qt::Tool | Qt::FramelessWindowHint);
  overlay.show();
  dock.start();
  EXPECT_EQ(settle(), ActivationPolicy::accessory);

  auto main = std::make_unique<QWidget>();
  dock.prepareToShow();
  main->show();
  EXPECT_EQ(settle(), ActivationPolicy::regular);
  main->showMinimized();
  EXPECT_EQ(settle(), ActivationPolicy::regular);
  main->showNormal();
  main->close();
  EXPECT_EQ(settle(), ActivationPolicy::accessory);

  dock.registerEditorWindow(&overlay);
  EXPECT_EQ(settle(), ActivationPolicy::regular);
  overlay.hide();
  EXPECT_EQ(settle(), ActivationPolicy::accessory);
}

TEST_F(DockPresenceQtTest, ABackgroundWindowCountsAgainWhenActivated) {
  QWidget main;
  QWidget settings;
  main.show();
  settings.show();
  QApplication::setActiveWindow(&settings);
  EXPECT_TRUE(QTest::qWaitForWindowActive(&settings));
  dock.start();
  EXPECT_EQ(settle(), ActivationPolicy::regular);
  dock.didChooseBackground();
  EXPECT_EQ(dock.presence().activationPolicy().get(), ActivationPolicy::accessory);

  main.activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(&main));
  EXPECT_EQ(settle(), ActivationPolicy::regular);
}

TEST_F(DockPresenceQtTest, WindowKinds) {
  const struct {
    Qt::WindowFlags flags;
    bool titled;
    bool panel;
  } cases[] = {
      {Qt::Window, true, false},
      {Qt::Dialog, true, false},
      {Qt::Tool, true, true},
      {Qt::Tool | Qt::FramelessWindowHint, false, true},
      {Qt::Window | Qt::FramelessWindowHint, false, false},
      {Qt::Popup, false, false},
      {Qt::ToolTip, false, false},
      {Qt::SplashScreen, false, false},
  };
  for (const auto& c : cases) {
    QWidget window(nullptr, c.flags);
    EXPECT_EQ(DockPresenceQt::isTitled(&window), c.titled) << int(c.flags);
    EXPECT_EQ(DockPresenceQt::isPanel(&window), c.panel) << int(c.flags);
  }
}

}  // namespace
}  // namespace talvex
