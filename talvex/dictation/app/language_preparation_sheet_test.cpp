#include "talvex/dictation/app/language_preparation_sheet.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <functional>
#include <semaphore>
#include <stdexcept>
#include <thread>

#include "platform/lang/translation_service.h"
#include "talvex/core/manual_main_executor.h"

namespace talvex::language_sheet_testing {
namespace {

using namespace std::chrono_literals;

class FakeService final : public platform::lang::TranslationService {
 public:
  platform::lang::TranslationAvailability availability() const override {
    return platform::lang::TranslationAvailability::available;
  }
  std::vector<std::string> supportedLanguages() const override { return {"en", "pt"}; }
  platform::lang::LanguagePairStatus status(const std::string&, const std::string&) const override {
    return platform::lang::LanguagePairStatus::supported;
  }
  std::unique_ptr<platform::lang::TranslationSession> openSession(const std::string&, const std::string&) override {
    throw std::logic_error("not used");
  }
  void prepare(const std::string& source, const std::string& target, std::stop_token) override {
    ++calls;
    asked = source + "-" + target;
    proceed.acquire();
    if (failure) throw std::runtime_error(*failure);
  }

  std::atomic<int> calls{0};
  std::string asked;
  std::binary_semaphore proceed{0};
  std::optional<std::string> failure;
};

bool runUntil(ManualMainExecutor& executor, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    executor.runUntilIdle();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

void expectWaiting(const DictationLanguagePreparation& sheet) {
  EXPECT_EQ(sheet.messageLabel()->text(), DictationLanguagePreparation::kInitialMessage);
  EXPECT_TRUE(sheet.activityIndicator()->isHidden());
  EXPECT_FALSE(sheet.setUpButton()->isHidden());
  EXPECT_FALSE(sheet.closeButton()->isHidden());
}

TEST(LanguagePreparationSheet, PreparesOnceAfterTheButtonAndReportsSuccess) {
  ManualMainExecutor executor;
  auto service = std::make_shared<FakeService>();
  DictationLanguagePreparation sheet({"en", "pt"}, service, executor);
  EXPECT_TRUE(sheet.isModal());
  EXPECT_EQ(sheet.width(), 430);
  EXPECT_EQ(sheet.pairLabel()->text(), "English \u2192 Portuguese");
  expectWaiting(sheet);
  executor.runUntilIdle();
  EXPECT_EQ(service->calls, 0) << "nothing is asked before the button";

  sheet.setUpButton()->click();
  EXPECT_TRUE(sheet.setUpButton()->isHidden()) << "gone at once";
  EXPECT_FALSE(sheet.activityIndicator()->isHidden());
  sheet.setUpButton()->click();  // even a second press that reaches it starts nothing
  service->proceed.release();
  ASSERT_TRUE(runUntil(executor, [&] { return sheet.finished(); }));
  EXPECT_EQ(service->calls, 1);
  EXPECT_EQ(service->asked, "en-pt");
  EXPECT_EQ(sheet.messageLabel()->text(), "Languages are ready. Reprocess your dictation in History.");
  EXPECT_TRUE(sheet.activityIndicator()->isHidden());
  EXPECT_TRUE(sheet.setUpButton()->isHidden());
  EXPECT_FALSE(sheet.closeButton()->isHidden());

  DictationLanguagePreparation reopened({"en", "pt"}, service, executor);
  expectWaiting(reopened);
}

// Apertium cannot install a pair: the sheet names the languages and says at
// once which Debian package to install.
TEST(LanguagePreparationSheet, APairToInstallIsNamedWithItsPackageAtOnce) {
  ManualMainExecutor executor;
  DictationLanguagePreparation sheet({"ca", "es"}, platform::lang::systemTranslationService(), executor);
  EXPECT_EQ(sheet.pairLabel()->text().toStdString(), "Catalan \u2192 Spanish");
  EXPECT_EQ(sheet.messageLabel()->text().toStdString(),
            "Install translation languages Catalan \u2192 Spanish with the Debian package apertium-spa-cat "
            "(sudo apt install apertium-spa-cat), then try again.");
  EXPECT_FALSE(sheet.started());
}

TEST(LanguagePreparationSheet, FailuresEndWithTheServicesText) {
  struct Case {
    std::shared_ptr<platform::lang::TranslationService> service;
    LanguagePair pair;
    const char* message;
  };
  auto refusing = std::make_shared<FakeService>();
  refusing->failure = "The download was refused.";
  refusing->proceed.release();
  const Case cases[] = {
      {refusing, {"en", "pt"}, "The download was refused."},
      // A machine without the translation program.
      {platform::lang::translationServiceFor(""), {"en", "pt"}, "Local translation is not available on Linux."},
      // Apertium without the pair's Debian package.
      {platform::lang::systemTranslationService(), {"en", "gl"},
       "Install translation languages English \u2192 Galician with the Debian package apertium-en-gl "
       "(sudo apt install apertium-en-gl), then try again."},
  };
  for (const Case& c : cases) {
    ManualMainExecutor executor;
    DictationLanguagePreparation sheet(c.pair, c.service, executor);
    sheet.setUpButton()->click();
    ASSERT_TRUE(runUntil(executor, [&] { return sheet.finished(); })) << c.message;
    EXPECT_EQ(sheet.messageLabel()->text().toStdString(), c.message);
    EXPECT_TRUE(sheet.activityIndicator()->isHidden());
    EXPECT_TRUE(sheet.setUpButton()->isHidden());
    EXPECT_FALSE(sheet.closeButton()->isHidden());
  }
}

TEST(LanguagePreparationSheet, AnOutcomeArrivingAfterTheSheetClosedIsDropped) {
  ManualMainExecutor executor;
  auto service = std::make_shared<FakeService>();
  {
    DictationLanguagePreparation sheet({"en", "pt"}, service, executor);
    sheet.setUpButton()->click();
    ASSERT_TRUE(runUntil(executor, [&] { return service->calls == 1; }));
    service->proceed.release();
  }
  executor.runUntilIdle();  // the outcome finds the sheet gone
}

}  // namespace
}  // namespace talvex::language_sheet_testing
