#pragma once

#include <QWidget>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace talvex {

class DictationModel;

// The settings page: appearance, the two hot keys and their behaviour (or,
// on a desktop that lets no application have global hot keys, the commands
// to bind in its own keyboard settings), insertion into the field where
// dictation started, the local engine and the translation source. Every control writes its model setting at once and
// follows the model's published values; the page keeps no state besides the
// window's trust answer, and is disabled as a whole while the model is busy.
class SettingsPage : public QWidget {
 public:
  // `requestAccessibility` asks the system for the accessibility permission;
  // the window's trust watch reports the outcome through
  // setInsertionAllowed.
  SettingsPage(DictationModel& model, std::function<void()> requestAccessibility, QWidget* parent = nullptr);

  // Whether the application may insert text (trusted for accessibility);
  // false until the window first tells.
  void setInsertionAllowed(bool allowed);
  bool insertionAllowed() const { return insertionAllowed_; }

  // The column of controls, which is what gets disabled while busy.
  QWidget* content() const { return content_; }

 private:
  void addShortcutSection();
  void addShortcutCommands();
  void addInsertionSection();
  void addEngineSection();
  void showInsertionStatus();
  void showLanguages();
  void updateEnabled();

  DictationModel& model_;
  std::function<void()> requestAccessibility_;
  bool insertionAllowed_ = false;

  QWidget* content_ = nullptr;
  QLabel* insertionSymbol_ = nullptr;
  QLabel* insertionText_ = nullptr;
  QComboBox* sourcePicker_ = nullptr;
};

}  // namespace talvex
