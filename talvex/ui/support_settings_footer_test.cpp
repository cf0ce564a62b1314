#include "talvex/ui/support_settings_footer.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QUrl>
#include <QtTest/QTest>

#include "test_support/ui/signals_fixture.h"

namespace talvex {
namespace support_settings_footer_test {

using testing::SignalsFixture;

constexpr char kInstallationKey[] = "talvex.installation.v1";

std::string text(const QString& value) { return value.toStdString(); }

class RecordingPresenter final : public SupportPresenter {
 public:
  void presentSupport(const std::string&) override { ++shown; }
  int shown = 0;
};

TEST(SupportSettingsFooter, AFreshConfiguredBuildHasBothBoxesCheckedAndEnabled) {
  SignalsFixture fixture;
  SupportSettingsFooter footer(*fixture.telemetry);
  EXPECT_EQ(text(footer.usageBox()->text()), "Share usage statistics");
  EXPECT_EQ(text(footer.cityBox()->text()), "Include approximate city");
  for (QCheckBox* box : {footer.usageBox(), footer.cityBox()}) {
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(box->isEnabled());
  }
}

TEST(SupportSettingsFooter, UncheckingUsageKeepsTheCityMarkButDisablesItAndForgetsTheIdentifier) {
  SignalsFixture fixture;
  SupportSettingsFooter footer(*fixture.telemetry);
  fixture.telemetry->start();
  ASSERT_TRUE(fixture.defaults->object(kInstallationKey));

  footer.usageBox()->click();
  EXPECT_FALSE(fixture.telemetry->enabled().get());
  EXPECT_FALSE(footer.usageBox()->isChecked());
  EXPECT_TRUE(footer.cityBox()->isChecked());
  EXPECT_FALSE(footer.cityBox()->isEnabled());
  EXPECT_TRUE(fixture.telemetry->locationEnabled().get());
  EXPECT_FALSE(fixture.defaults->object(kInstallationKey));

  footer.usageBox()->click();
  EXPECT_TRUE(footer.cityBox()->isEnabled());
  footer.cityBox()->click();  // passed on at once
  EXPECT_FALSE(fixture.telemetry->locationEnabled().get());
  EXPECT_FALSE(footer.cityBox()->isChecked());

  // A change made elsewhere shows at once.
  fixture.telemetry->setLocationEnabled(true);
  EXPECT_TRUE(footer.cityBox()->isChecked());
}

TEST(SupportSettingsFooter, WithoutTheServiceBothBoxesShowUncheckedAndCannotBeChanged) {
  // A build that sends nothing never shows a box as sharing, whatever was stored.
  for (const bool storedUsage : {false, true}) {
    SignalsFixture fixture(false);
    fixture.defaults->setBool("talvex.usageConsent.v1", storedUsage);
    fixture.make(false);
    SupportSettingsFooter footer(*fixture.telemetry);
    for (QCheckBox* box : {footer.usageBox(), footer.cityBox()}) {
      EXPECT_FALSE(box->isChecked()) << box->text().toStdString() << " stored " << storedUsage;
      EXPECT_FALSE(box->isEnabled());
      box->click();
    }
    EXPECT_EQ(fixture.telemetry->enabled().get(), storedUsage) << "the stored choice is kept";
    EXPECT_TRUE(fixture.telemetry->locationEnabled().get());
  }
}

TEST(SupportSettingsFooter, FeedbackButtonsOpenTheWindowWithTheirType) {
  SignalsFixture fixture;
  RecordingPresenter presenter;
  fixture.telemetry->setSupportPresenter(&presenter);
  SupportSettingsFooter footer(*fixture.telemetry);
  EXPECT_EQ(text(footer.sendFeedbackButton()->text()), "Send feedback\u2026");
  EXPECT_EQ(text(footer.reportBugButton()->text()), "Report a bug\u2026");
  footer.reportBugButton()->click();
  EXPECT_TRUE(fixture.telemetry->feedbackIsBug().get());
  footer.sendFeedbackButton()->click();
  EXPECT_FALSE(fixture.telemetry->feedbackIsBug().get());
  EXPECT_EQ(presenter.shown, 2);
}

TEST(SupportSettingsFooter, InformationButtonOpensThePrivacyTextsWithThePolicyLinkLast) {
  SignalsFixture fixture;
  SupportSettingsFooter footer(*fixture.telemetry);
  footer.show();
  EXPECT_EQ(text(footer.informationButton()->accessibleName()), "About usage statistics and privacy");
  EXPECT_FALSE(footer.privacyDetails());
  footer.informationButton()->click();
  ASSERT_TRUE(footer.privacyDetails());

  std::vector<std::string> texts;
  QLayout* stack = footer.privacyPopup()->layout();
  for (int i = 0; i < stack->count(); ++i) {
    if (auto* label = qobject_cast<QLabel*>(stack->itemAt(i)->widget())) texts.push_back(text(label->text()));
  }
  const std::string address = text(SupportSettingsFooter::privacyPolicyAddress());
  EXPECT_TRUE(QUrl(QString::fromStdString(address)).isValid());
  EXPECT_EQ(address.rfind("https://", 0), 0u);
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "Usage & privacy",
                "Usage statistics and approximate city are enabled by default. Your choices are saved independently "
                "in each app and preserved across updates.",
                "Usage includes feature names, app and Linux versions, architecture, memory class and a random "
                "installation identifier. No account, files, audio, text, clipboard or terminal content is collected. "
                "Turning it off clears pending events and resets the identifier.",
                "City and country are estimated from the network connection, without GPS. Reports are sent only when "
                "you choose Send and do not include the installation identifier or city.",
                "<a href=\"" + address + "\">Privacy policy</a>",
            }));
  footer.privacyPopup()->close();
  EXPECT_FALSE(footer.privacyDetails());
}

}  // namespace support_settings_footer_test
}  // namespace talvex
