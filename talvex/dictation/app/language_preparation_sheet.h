#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <thread>

#include "talvex/core/text_processing_error.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace platform::lang {
class TranslationService;
}

namespace talvex {

class MainExecutor;

// The modal sheet that prepares the on-device language packs of one pair,
// named by its languages: it explains (with the service's own instructions
// where it has them, such as the package to install), waits for "Set up
// languages", asks the translation service once on a worker and shows the
// outcome in its message line. Every presentation is a new sheet and starts
// waiting.
class DictationLanguagePreparation : public QDialog {
 public:
  static constexpr const char* kInitialMessage =
      "Language packs may need to be downloaded. Your audio and text stay on this computer.";
  static constexpr const char* kReadyMessage = "Languages are ready. Reprocess your dictation in History.";

  // The outcome is handed back through `executor`, which must outlive the
  // sheet.
  DictationLanguagePreparation(LanguagePair pair, std::shared_ptr<platform::lang::TranslationService> service,
                               MainExecutor& executor, QWidget* parent = nullptr);
  // Stops a preparation still running and waits for its worker.
  ~DictationLanguagePreparation() override;

  const LanguagePair& pair() const { return pair_; }
  bool started() const { return started_; }
  bool finished() const { return finished_; }

  QLabel* pairLabel() const { return pairLabel_; }
  QLabel* messageLabel() const { return messageLabel_; }
  QProgressBar* activityIndicator() const { return activity_; }
  QPushButton* closeButton() const { return close_; }
  QPushButton* setUpButton() const { return setUp_; }

 private:
  void start();
  void finish(const std::string& message);

  LanguagePair pair_;
  std::shared_ptr<platform::lang::TranslationService> service_;
  MainExecutor& executor_;
  bool started_ = false;
  bool finished_ = false;
  QLabel* pairLabel_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  QProgressBar* activity_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* setUp_ = nullptr;
  // Lives as long as the sheet: an outcome arriving later finds it gone.
  std::shared_ptr<DictationLanguagePreparation*> self_;
  std::jthread worker_;
};

}  // namespace talvex
