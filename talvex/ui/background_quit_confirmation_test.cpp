#include "talvex/ui/background_quit_confirmation.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <QtTest/QTest>
#include <functional>
#include <memory>
#include <vector>

namespace talvex {
namespace {

namespace Quit = BackgroundQuitConfirmation;

constexpr char busySentence[] = " Your current task will continue. Finish or cancel it before quitting the app.";

QAbstractButton* button(QMessageBox* alert, const QString& text) {
  for (QAbstractButton* candidate : alert->buttons()) {
    if (candidate->text() == text) return candidate;
  }
  ADD_FAILURE() << "no button " << text.toStdString();
  return nullptr;
}

class QuitConfirmationTest : public ::testing::Test {
 protected:
  // Runs `act` on the question once it is up, from a queued call as the user
  // would meet it, then asks.
  void ask(std::string_view appName, bool busy, std::function<void(QMessageBox*)> act) {
    bool acted = false;
    QTimer::singleShot(0, [&] {
      auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (alert == nullptr) {
        ADD_FAILURE() << "no modal question";
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          if (auto* box = qobject_cast<QMessageBox*>(widget)) box->done(0);
        }
        return;
      }
      acted = true;
      act(alert);
      if (alert->isVisible()) {  // the act chose nothing: leave the way Escape does
        ADD_FAILURE() << "the question is still open";
        alert->done(0);
      }
    });
    Quit::request(appName, busy, environment);
    EXPECT_TRUE(acted);
  }

  QWidget* window(Qt::WindowFlags flags, bool shown = true) {
    windows.push_back(std::make_unique<QWidget>(nullptr, flags));
    if (shown) windows.back()->show();
    return windows.back().get();
  }

  int terminated = 0;
  int backgrounded = 0;
  Quit::Environment environment{
      .systemTrayAvailable = true,
      .terminate = [this] { ++terminated; },
      .didChooseBackground = [this] { ++backgrounded; },
  };
  std::vector<std::unique_ptr<QWidget>> windows;
};

TEST_F(QuitConfirmationTest, BusyExplainsAndOffersNoQuitButStillGoesToTheBackground) {
  QWidget* main = window(Qt::Window);
  ask("Talvex Dictation", true, [](QMessageBox* alert) {
    EXPECT_EQ(alert->text(), "Keep Talvex Dictation running?");
    EXPECT_TRUE(alert->informativeText().endsWith(busySentence));
    QAbstractButton* keep = button(alert, "Keep running in background");
    QAbstractButton* quit = button(alert, "Quit app");
    QAbstractButton* cancel = button(alert, "Cancel");
    ASSERT_TRUE(keep && quit && cancel);
    EXPECT_LT(keep->x(), quit->x());  // in this order
    EXPECT_LT(quit->x(), cancel->x());
    EXPECT_EQ(alert->defaultButton(), keep);
    EXPECT_FALSE(quit->isEnabled());
    quit->click();  // a disabled button does nothing
    EXPECT_TRUE(alert->isVisible());
    keep->click();
  });
  EXPECT_EQ(terminated, 0);
  EXPECT_EQ(backgrounded, 1);
  EXPECT_FALSE(main->isVisible());
}

TEST_F(QuitConfirmationTest, IdleQuitAsksForTermination) {
  QWidget* main = window(Qt::Window);
  ask("Talvex Dictation", false, [](QMessageBox* alert) {
    EXPECT_EQ(alert->informativeText(),
              "Keep running in background closes the window. The tray icon and enabled shortcuts stay available.");
    button(alert, "Quit app")->click();
  });
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(backgrounded, 0);
  EXPECT_TRUE(main->isVisible());
}

TEST_F(QuitConfirmationTest, EscapeClosesTheQuestionAndNothingElse) {
  QWidget* main = window(Qt::Window);
  ask("Talvex Dictation", false, [](QMessageBox* alert) { QTest::keyClick(alert, Qt::Key_Escape); });
  EXPECT_EQ(terminated, 0);
  EXPECT_EQ(backgrounded, 0);
  EXPECT_TRUE(main->isVisible());
}

TEST_F(QuitConfirmationTest, TheBackgroundHidesTitledWindowsOnly) {
  QWidget* main = window(Qt::Window);
  QWidget* dialog = window(Qt::Dialog);
  QWidget* overlay = window(Qt::Tool | Qt::FramelessWindowHint);  // the recording overlay
  QWidget* palette = window(Qt::Tool);
  QWidget* frameless = window(Qt::Window | Qt::FramelessWindowHint);
  QWidget* closed = window(Qt::Window, false);
  overlay->move(40, 50);
  ask("Talvex Dictation", false, [](QMessageBox* alert) { button(alert, "Keep running in background")->click(); });
  EXPECT_FALSE(main->isVisible());
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(overlay->isVisible());
  EXPECT_EQ(overlay->pos(), QPoint(40, 50));
  EXPECT_TRUE(palette->isVisible());
  EXPECT_TRUE(frameless->isVisible());
  EXPECT_FALSE(closed->isVisible());
  EXPECT_EQ(backgrounded, 1);
  EXPECT_EQ(terminated, 0);
}

TEST_F(QuitConfirmationTest, TheNameIsInsertedVerbatim) {
  for (const char* name : {"Talvex", " A&B <b>x</b> ", ""}) {
    ask(name, false, [&](QMessageBox* alert) {
      EXPECT_EQ(alert->text(), QStringLiteral("Keep ") + QString::fromUtf8(name) + QStringLiteral(" running?"));
      EXPECT_EQ(alert->textFormat(), Qt::PlainText);  // markup in a name shows as typed
      button(alert, "Cancel")->click();
    });
  }
}

TEST_F(QuitConfirmationTest, WithoutASystemTrayTheBackgroundIsNotOffered) {
  environment.systemTrayAvailable = false;
  QWidget* main = window(Qt::Window);
  for (const bool busy : {false, true}) {
    ask("Talvex Dictation", busy, [busy](QMessageBox* alert) {
      EXPECT_EQ(alert->buttons().size(), 2) << "no choice that needs a tray";
      for (QAbstractButton* candidate : alert->buttons()) EXPECT_NE(candidate->text(), "Keep running in background");
      EXPECT_FALSE(alert->informativeText().contains("tray")) << alert->informativeText().toStdString();
      EXPECT_EQ(button(alert, "Quit app")->isEnabled(), !busy);
      EXPECT_EQ(alert->defaultButton(), button(alert, "Cancel"));
      QTest::keyClick(alert, Qt::Key_Return);  // the default: Cancel
    });
  }
  EXPECT_EQ(backgrounded, 0);
  EXPECT_EQ(terminated, 0);
  EXPECT_TRUE(main->isVisible());
}

}  // namespace
}  // namespace talvex
