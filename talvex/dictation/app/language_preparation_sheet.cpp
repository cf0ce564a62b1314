#include "talvex/dictation/app/language_preparation_sheet.h"

#include <QBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "platform/lang/translation_service.h"
#include "talvex/core/language_catalog.h"
#include "talvex/core/local_text_processor.h"
#include "talvex/core/main_executor.h"
#include "talvex/dictation/app/app_controls.h"
#include "talvex/ui/control_focus.h"
#include "talvex/ui/plain_label.h"
#include "talvex/ui/text_styles.h"
#include "talvex/ui/theme_colors.h"

namespace talvex {

DictationLanguagePreparation::DictationLanguagePreparation(LanguagePair pair,
                                                           std::shared_ptr<platform::lang::TranslationService> service,
                                                           MainExecutor& executor, QWidget* parent)
    : QDialog(parent),
      pair_(std::move(pair)),
      service_(std::move(service)),
      executor_(executor),
      self_(std::make_shared<DictationLanguagePreparation*>(this)) {
  setModal(true);
  setWindowTitle("Set up local translation");
  setFixedWidth(430);

  auto* rows = new QVBoxLayout(this);
  rows->setSpacing(20);
  rows->setContentsMargins(30, 30, 30, 30);

  auto* title = plainLabel("Set up local translation", this);
  QFont titleFont = TextStyles::system(17);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  rows->addWidget(title);

  pairLabel_ = plainLabel(QString::fromStdString(LanguageCatalog::name(pair_.source) + " \u2192 " +
                                                 LanguageCatalog::name(pair_.target)),
                          this);
  rows->addWidget(pairLabel_);

  // Where the service cannot get the languages itself, what to do is said at
  // once rather than after "Set up languages".
  const std::optional<std::string> instructions =
      service_ ? service_->setupInstructions(pair_.source, pair_.target) : std::nullopt;
  messageLabel_ = plainLabel(instructions ? QString::fromStdString(*instructions) : QString(kInitialMessage), this);
  messageLabel_->setWordWrap(true);
  TextStyles::secondary(messageLabel_);
  rows->addWidget(messageLabel_);

  activity_ = new QProgressBar(this);
  activity_->setRange(0, 0);
  activity_->setTextVisible(false);
  activity_->setVisible(false);
  rows->addWidget(activity_);

  auto* buttons = new QHBoxLayout;
  close_ = new QPushButton("Close", this);
  close_->setAutoDefault(false);
  decorateControl(close_);
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);
  setUp_ = new QPushButton("Set up languages", this);
  setUp_->setDefault(true);
  decorateControl(setUp_);
  connect(setUp_, &QPushButton::clicked, this, [this] { start(); });
  buttons->addWidget(close_);
  buttons->addWidget(setUp_);
  buttons->addStretch(1);
  rows->addLayout(buttons);
}

DictationLanguagePreparation::~DictationLanguagePreparation() {
  *self_ = nullptr;
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

void DictationLanguagePreparation::start() {
  if (started_) return;
  started_ = true;
  setUp_->hide();
  activity_->show();
  std::weak_ptr<DictationLanguagePreparation*> self = self_;
  worker_ = std::jthread([self, service = service_, pair = pair_, &executor = executor_](std::stop_token stop) {
    std::string message = kReadyMessage;
    try {
      if (!service) throw platform::lang::TranslationServiceUnavailable(LocalTextProcessor::kTranslationUnavailableMessage);
      service->prepare(pair.source, pair.target, stop);
    } catch (const platform::lang::TranslationServiceUnavailable&) {
      message = LocalTextProcessor::kTranslationUnavailableMessage;
    } catch (const std::exception& error) {
      message = error.what();
    } catch (...) {
      message = "The languages could not be prepared.";
    }
    executor.post([self, message] {
      if (const auto sheet = self.lock(); sheet && *sheet) (*sheet)->finish(message);
    });
  });
}

void DictationLanguagePreparation::finish(const std::string& message) {
  finished_ = true;
  messageLabel_->setText(QString::fromStdString(message));
  activity_->hide();
}

}  // namespace talvex
