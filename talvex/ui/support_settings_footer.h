#pragma once

#include <QWidget>

class QAbstractButton;
class QCheckBox;
class QFrame;
class QPushButton;

// The bottom of the settings: the two feedback buttons, the two consent
// check boxes and the privacy explanation behind an information button.
namespace talvex {

class TalvexSignals;

class SupportSettingsFooter final : public QWidget {
 public:
  explicit SupportSettingsFooter(QWidget* parent = nullptr);  // the shared facade
  explicit SupportSettingsFooter(TalvexSignals& telemetry, QWidget* parent = nullptr);

  // The address of the maker's privacy page, fixed when the application is
  // built.
  static QString privacyPolicyAddress();

  QPushButton* sendFeedbackButton() const { return sendFeedback_; }
  QPushButton* reportBugButton() const { return reportBug_; }
  QCheckBox* usageBox() const { return usage_; }
  QCheckBox* cityBox() const { return city_; }
  QAbstractButton* informationButton() const { return information_; }

  // Opens the privacy popup below the information button; a click outside
  // closes it.
  void showPrivacyDetails();
  bool privacyDetails() const;
  // The popup once opened, else null.
  QFrame* privacyPopup() const { return popup_; }

 private:
  QPushButton* sendFeedback_;
  QPushButton* reportBug_;
  QCheckBox* usage_;
  QCheckBox* city_;
  QAbstractButton* information_;
  QFrame* popup_ = nullptr;
};

}  // namespace talvex
