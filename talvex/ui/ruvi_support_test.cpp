#include "talvex/ui/ruvi_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest/QTest>

#include "test_support/ui/signals_fixture.h"
#include "talvex/ui/talvex_signals_qt.h"

namespace talvex {
namespace {

using testing::SignalsFixture;

std::string text(const QString& value) { return value.toStdString(); }

bool shown(const QWidget* widget, const QWidget* form) { return widget->isVisibleTo(form); }

TEST(RuviSupportView, CounterAndSendRulesCountUtf16UnitsOfTheTextAsTyped) {
  SignalsFixture fixture;
  RuviSupportView form(*fixture.telemetry, QStringLiteral("Talvex Dictation"));
  struct Case {
    QString message;
    std::string counter;
    bool sendable;
  };
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // outside the basic plane: 2 units
  const std::vector<Case> cases = {
      {QString(), "0/2000 characters", false},
      {QString(2000, QLatin1Char('a')), "2000/2000 characters", true},
      {QString(2001, QLatin1Char('a')), "2001/2000 characters", false},
      {QStringLiteral("  \n \n"), "5/2000 characters", false},
      {QLatin1Char(' ') + QString(1999, QLatin1Char('a')) + QLatin1Char(' '), "2001/2000 characters", false},
      {emoji, "2/2000 characters", true},
      {QString(1998, QLatin1Char('a')) + emoji, "2000/2000 characters", true},
      {QString(1999, QLatin1Char('a')) + emoji, "2001/2000 characters", false},
  };
  for (const auto& c : cases) {
    form.editor()->setPlainText(c.message);
    EXPECT_EQ(text(form.counter()->text()), c.counter);
    EXPECT_EQ(form.sendButton()->isEnabled(), c.sendable) << c.counter;
  }
  EXPECT_EQ(text(form.sendButton()->text()), "Send report");
  EXPECT_FALSE(shown(form.notConfiguredLine(), &form));
  EXPECT_FALSE(shown(form.resultLine(), &form));
}

TEST(RuviSupportView, AConfirmedSendClearsTheEditorAndAnUnconfirmedOneKeepsTheText) {
  SignalsFixture fixture;
  RuviSupportView form(*fixture.telemetry, QStringLiteral("Talvex Dictation"));
  fixture.telemetry->feedbackIsBug().set(true);
  form.editor()->setPlainText(QStringLiteral(" It crashed \n"));

  fixture.client->hold();
  form.sendButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.client->reports().empty(); }, 5000));
  EXPECT_TRUE(form.sending());
  EXPECT_EQ(text(form.sendButton()->text()), "Sending\u2026");
  EXPECT_FALSE(form.sendButton()->isEnabled());
  EXPECT_FALSE(form.editor()->isEnabled());
  EXPECT_FALSE(form.bugSegment()->isEnabled());
  fixture.telemetry->feedbackIsBug().set(false);  // changes nothing of the send in flight
  fixture.client->release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form.sending(); }, 5000));

  const auto reports = fixture.client->reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, " It crashed \n");
  EXPECT_TRUE(reports[0].bug);
  EXPECT_TRUE(form.message().isEmpty());
  EXPECT_FALSE(form.sendButton()->isEnabled());  // nothing left to send
  EXPECT_EQ(text(form.result()), "Report sent. Thank you.");
  EXPECT_TRUE(shown(form.resultLine(), &form));
  EXPECT_EQ(form.resultLine()->accessibleName(), form.result());

  fixture.client->answer(false);
  form.editor()->setPlainText(QStringLiteral("Please add a dark icon."));
  form.sendReport();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form.sending(); }, 5000));
  EXPECT_EQ(text(form.message()), "Please add a dark icon.");
  EXPECT_TRUE(form.sendButton()->isEnabled());
  EXPECT_EQ(text(form.result()),
            "Delivery could not be confirmed. Your message is preserved; retrying may duplicate a report.");
  EXPECT_FALSE(fixture.client->reports()[1].bug);
}

TEST(RuviSupportView, CopyingAnEmptyMessagePutsTheDetailsOnTheClipboard) {
  SignalsFixture fixture;
  RuviSupportView form(*fixture.telemetry, QStringLiteral("Talvex Dictation"));
  form.copyButton()->click();
  EXPECT_EQ(text(QGuiApplication::clipboard()->text()), "\n\n" + fixture.telemetry->reviewedMetadata());
  EXPECT_EQ(text(form.result()), "Copied.");

  // The details shown in the form are the same, behind a closed disclosure.
  EXPECT_EQ(text(form.details()->text()), fixture.telemetry->reviewedMetadata());
  EXPECT_FALSE(shown(form.details(), &form));
  form.detailsToggle()->click();
  EXPECT_TRUE(shown(form.details(), &form));
}

TEST(RuviSupportView, ReportTypeFollowsTheCommandAndThePicker) {
  SignalsFixture fixture;
  RuviSupportView form(*fixture.telemetry, QStringLiteral("Talvex Dictation"));
  QMenu help;
  help.addAction(QStringLiteral("Talvex Dictation Help"));
  FeedbackMenuItems* items = RuviSupportCommands::addTo(&help, *fixture.telemetry);
  const auto actions = help.actions();
  ASSERT_EQ(actions.size(), 4);  // the standard item, a separator, the two commands
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(text(actions[2]->text()), "Send feedback\u2026");
  EXPECT_EQ(text(actions[3]->text()), "Report a bug\u2026");

  EXPECT_EQ(text(form.prompt()->text()), "What would make this app better?");
  EXPECT_TRUE(form.feedbackSegment()->isChecked());
  items->reportBug()->trigger();
  EXPECT_EQ(text(form.prompt()->text()), "What happened, and what did you expect?");
  EXPECT_TRUE(form.bugSegment()->isChecked());
  form.feedbackSegment()->click();
  EXPECT_FALSE(fixture.telemetry->feedbackIsBug().get());
  EXPECT_EQ(text(form.prompt()->text()), "What would make this app better?");
}

TEST(RuviSupportView, WithoutTheServiceOnlyCopyingWorks) {
  SignalsFixture fixture(false);
  RuviSupportView form(*fixture.telemetry, QStringLiteral("Talvex Dictation"));
  form.editor()->setPlainText(QStringLiteral("A valid report."));
  EXPECT_TRUE(shown(form.notConfiguredLine(), &form));
  EXPECT_EQ(text(form.notConfiguredLine()->text()),
            "Online reporting is not configured in this build. You can copy your report.");
  EXPECT_FALSE(form.sendButton()->isEnabled());
  form.sendReport();
  EXPECT_FALSE(form.sending());
  form.copyReport();
  EXPECT_EQ(text(QGuiApplication::clipboard()->text()),
            "A valid report.\n\n" + fixture.telemetry->reviewedMetadata());
  EXPECT_TRUE(fixture.client->reports().empty());
}

TEST(FeedbackWindow, ContentHeightFollowsTheScreen) {
  const std::vector<std::pair<std::optional<int>, int>> cases = {
      {420, 360}, {300, 360}, {560, 460}, {1000, 520}, {std::nullopt, 520}};
  for (const auto& [available, height] : cases) {
    EXPECT_EQ(TalvexSignalsQt::contentHeight(available), height) << available.value_or(-1);
  }
}

TEST(FeedbackWindow, IsMadeOnceAndKeepsTheFormWhenClosed) {
  SignalsFixture fixture;
  TalvexSignalsQt presenter(*fixture.telemetry);
  fixture.telemetry->showSupport(false);
  QWidget* window = presenter.supportWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(text(window->windowTitle()), "Feedback");
  const int height = TalvexSignalsQt::contentHeight(QGuiApplication::primaryScreen()->availableGeometry().height());
  EXPECT_EQ(window->size(), QSize(520, height));
  EXPECT_EQ(window->minimumSize(), window->maximumSize());  // not resizable
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_EQ(text(presenter.supportView()->findChild<QLabel*>()->text()), "Talvex Dictation");

  presenter.supportView()->editor()->setPlainText(QStringLiteral("Half written"));
  window->close();
  EXPECT_FALSE(window->isVisible());
  fixture.telemetry->showSupport(true);
  EXPECT_EQ(presenter.supportWindow(), window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(presenter.supportView()->bugSegment()->isChecked());
  EXPECT_EQ(text(presenter.supportView()->message()), "Half written");
  int feedbackWindows = 0;
  for (QWidget* top : QApplication::topLevelWidgets()) feedbackWindows += top->windowTitle() == "Feedback";
  EXPECT_EQ(feedbackWindows, 1);
}

TEST(FeedbackWindow, TheSessionEndsCleanlyWhenTheApplicationQuits) {
  SignalsFixture fixture;
  fixture.telemetry->start();
  const std::string marker = "talvex.session.active.v1.org.example.Dictation";
  ASSERT_TRUE(fixture.defaults->object(marker));
  TalvexSignalsQt presenter(*fixture.telemetry);
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();  // emits aboutToQuit once the loop ends
  EXPECT_FALSE(fixture.defaults->object(marker));
}

}  // namespace
}  // namespace talvex
