#include "talvex/ui/parakeet_onboarding.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "talvex/ui/control_focus.h"
#include "talvex/ui/theme_colors.h"

namespace talvex::parakeet_onboarding_test {

struct Presses {
  int install = 0;
  int continued = 0;
};

std::unique_ptr<ParakeetOnboarding> screen(Presses& presses, bool installed, bool busy,
                                           std::optional<QString> error = std::nullopt, QString message = {},
                                           QString product = QStringLiteral("Dictation")) {
  return std::make_unique<ParakeetOnboarding>(
      product, installed, busy, message, error, [&presses] { ++presses.install; },
      [&presses] { ++presses.continued; });
}

TEST(ParakeetOnboardingTest, EachStateShowsItsTextsAndButtons) {
  const QString setUpSubtitle = QStringLiteral("Set up private transcription.");
  const QString installedSubtitle = QStringLiteral("Parakeet is already on this computer.");
  const struct {
    bool installed;
    bool busy;
    std::optional<QString> error;
    QString subtitle;
    QString primary;
    bool later;
    bool buttonsEnabled;
  } cases[] = {
      {false, false, std::nullopt, setUpSubtitle, "Download Parakeet", true, true},
      {false, false, "Network down", setUpSubtitle, "Try download again", true, true},
      {false, true, std::nullopt, setUpSubtitle, "Download Parakeet", true, false},
      {false, true, "Network down", setUpSubtitle, "Try download again", true, false},
      {true, false, std::nullopt, installedSubtitle, "Continue", false, true},
      {true, false, "Stale lock", installedSubtitle, "Continue", false, true},
      {true, true, "Stale lock", installedSubtitle, "Continue", false, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::Message() << test.installed << test.busy << test.error.has_value());
    Presses presses;
    const auto view = screen(presses, test.installed, test.busy, test.error, QStringLiteral("Downloading 3 of 8\u2026"));
    EXPECT_EQ(view->titleLabel()->text(), "Welcome to Talvex Dictation");
    EXPECT_EQ(view->subtitleLabel()->text(), test.subtitle);
    EXPECT_EQ(view->explanationLabel()->text(),
              test.installed ? "Talvex Brevane and Dictation share the same speech model. You can use it here "
                               "without downloading another copy."
                             : "Download Parakeet once to turn speech into text on your computer. Talvex Brevane "
                               "and Dictation will both use it. Audio stays on this computer.");
    ASSERT_EQ(view->progressLabel() != nullptr, test.busy);
    if (test.busy) {
      EXPECT_EQ(view->progressLabel()->text(), QStringLiteral("Downloading 3 of 8\u2026"));
    }
    ASSERT_EQ(view->errorLabel() != nullptr, test.error.has_value());
    if (test.error) {
      EXPECT_EQ(view->errorLabel()->text(), *test.error);
      EXPECT_EQ(view->errorLabel()->palette().color(QPalette::WindowText), AppTheme::warning().resolve(view.get()));
    }
    EXPECT_EQ(view->primaryButton()->text(), test.primary);
    EXPECT_EQ(view->primaryButton()->isEnabled(), test.buttonsEnabled);
    EXPECT_TRUE(hasTalvexControlFocus(view->primaryButton()));
    ASSERT_EQ(view->laterButton() != nullptr, test.later);
    if (test.later) {
      EXPECT_EQ(view->laterButton()->text(), "Set up later");
      EXPECT_EQ(view->laterButton()->isEnabled(), test.buttonsEnabled);
    }
    // Only the buttons named above exist.
    EXPECT_EQ(view->findChildren<QPushButton*>().size(), test.later ? 2 : 1);
    ASSERT_EQ(view->internetNote() != nullptr, !test.installed);
    if (!test.installed) {
      EXPECT_EQ(view->internetNote()->text(),
                "Internet is needed for the initial download. You can explore the app first and set up "
                "transcription later.");
    }
  }
}

TEST(ParakeetOnboardingTest, BusyWithoutMessageSaysPreparing) {
  Presses presses;
  const auto view = screen(presses, false, true);
  ASSERT_NE(view->progressLabel(), nullptr);
  EXPECT_EQ(view->progressLabel()->text(), QStringLiteral("Preparing Parakeet\u2026"));
}

TEST(ParakeetOnboardingTest, SymbolIsTheWaveformOnlyForTheSibling) {
  Presses presses;
  EXPECT_STREQ(screen(presses, false, false, std::nullopt, {}, "Dictation")->symbolName(), "mic.fill");
  EXPECT_STREQ(screen(presses, false, false, std::nullopt, {}, "Other")->symbolName(), "mic.fill");
  const auto sibling = screen(presses, false, false, std::nullopt, {}, "Brevane");
  EXPECT_STREQ(sibling->symbolName(), "waveform");
  EXPECT_EQ(sibling->titleLabel()->text(), "Welcome to Talvex Brevane");
  EXPECT_FALSE(sibling->symbolLabel()->pixmap().isNull());
}

TEST(ParakeetOnboardingTest, ActionsRunOnlyWhenTheirButtonIsPressed) {
  Presses presses;
  auto view = screen(presses, false, false);
  view->show();
  EXPECT_EQ(presses.install + presses.continued, 0);
  view->primaryButton()->click();
  EXPECT_EQ(presses.install, 1);
  view->laterButton()->click();
  EXPECT_EQ(presses.continued, 1);

  view = screen(presses, true, false);
  view->primaryButton()->click();
  EXPECT_EQ(presses.continued, 2);
  EXPECT_EQ(presses.install, 1);

  // Disabled while busy: a press does nothing.
  view = screen(presses, false, true);
  view->primaryButton()->click();
  EXPECT_EQ(presses.install, 1);
}

}  // namespace talvex::parakeet_onboarding_test
