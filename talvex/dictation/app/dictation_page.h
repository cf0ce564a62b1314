#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "talvex/core/recording.h"
#include "talvex/core/text_processing_error.h"

class QBoxLayout;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace talvex {

class DictationModel;
struct ModelDownloadProgress;

// A recording made for a translation target rather than as a plain
// dictation ("original" counts as plain).
bool isTranslation(const Recording& recording);

// The latest result of the page's kind (a translation for the translation
// form, a plain dictation otherwise): the recording `processedLast` names
// while `history` holds it as one of that kind (one translated from the
// history, say, however old), else the newest entry of `history` (newest
// first) of that kind.
std::optional<Recording> latestResult(const std::vector<Recording>& history, bool translation,
                                      const std::optional<kestrelvox::Uuid>& processedLast = std::nullopt);

// The recorded time as the action row shows it ("60 s" for 59.6 s).
std::string recordedSecondsText(double seconds);

// The hot-key hint beside the main button when nothing records.
std::string shortcutHint(const DictationModel& model, bool translation);

// The "Translate to" picker over the model's target: "Choose a language…"
// for "original", then the model's languages. It keeps itself up to date
// with the model and is disabled whenever the model is not idle.
QComboBox* outputPicker(DictationModel& model, QWidget* parent = nullptr);

// The output picker under its "Translate to" title, as a row to add to a
// page's layout.
QHBoxLayout* outputPickerRow(DictationModel& model, QWidget* parent);

// Why the last processing of `recording` failed, in the application's own
// words: the first line of its failure, without the technical detail that
// may follow; none when it records no failure.
std::optional<std::string> failureReason(const Recording& recording);

// What follows the reason in the failure of `recording`: its lines after the
// first; empty when there are none.
std::string failureDetail(const Recording& recording);

// Appends the result view of `recording` to `rows` as consecutive rows: the
// text with "Copy text", or the untranslated fallback with "Copy original",
// or the notice that only the audio is saved; then the "Original text"
// group of a translation. Without a text to show it gives the recording's
// failure reason where it has one, and returns whether it did.
bool addResult(QBoxLayout* rows, DictationModel& model, const Recording& recording);

// The dictation page and, when the model's section is "Translate", its
// translation form. It keeps no state of its own: whenever the model
// changes, its content is built again.
class DictationPage : public QWidget {
 public:
  // `openLanguagePreparation` is the window's: it presents the language
  // preparation sheet for a pair.
  DictationPage(DictationModel& model, std::function<void(const LanguagePair&)> openLanguagePreparation,
                QWidget* parent = nullptr);

  bool translationForm() const;
  std::optional<Recording> latestResult() const;

  // The current content, built anew at every change.
  QWidget* content() const { return content_; }
  QPushButton* mainButton() const { return mainButton_; }
  // The recorded seconds while recording, else the hot-key hint.
  QLabel* hintLabel() const { return hintLabel_; }
  // While Parakeet is prepared: the busy indicator, the figures of a repair's
  // download (hidden without one) and the Cancel of a repair (null when the
  // preparation is no repair); null otherwise.
  QProgressBar* preparationBar() const { return preparationBar_; }
  // The text beside it: what a dictation started now can expect.
  QLabel* preparationText() const { return preparationText_; }
  QLabel* preparationFigures() const { return preparationFigures_; }
  QPushButton* preparationCancel() const { return preparationCancel_; }
  // "Prepare Parakeet again" after a failed or cancelled preparation; null
  // otherwise.
  QPushButton* prepareAgainButton() const { return prepareAgain_; }

  static constexpr const char* kPreparing = "Preparing Parakeet\u2026 You can start speaking.";
  static constexpr const char* kRepairDownloading =
      "Downloading Parakeet again\u2026 You can start speaking; your text appears once the download is done.";

 private:
  static QString preparationNote(const std::optional<ModelDownloadProgress>& download);
  void rebuild();
  void addHeading(QVBoxLayout* rows);
  void addActionRow(QVBoxLayout* rows);
  void addParakeetState(QVBoxLayout* rows);
  void addBottomBlock(QVBoxLayout* rows);

  DictationModel& model_;
  std::function<void(const LanguagePair&)> openLanguagePreparation_;
  QBoxLayout* frame_ = nullptr;
  QWidget* content_ = nullptr;
  QPushButton* mainButton_ = nullptr;
  QLabel* hintLabel_ = nullptr;
  QProgressBar* preparationBar_ = nullptr;
  QLabel* preparationFigures_ = nullptr;
  QLabel* preparationText_ = nullptr;
  QPushButton* preparationCancel_ = nullptr;
  QPushButton* prepareAgain_ = nullptr;
};

}  // namespace talvex
