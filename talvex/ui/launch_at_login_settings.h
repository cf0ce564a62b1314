#pragma once

#include <QGroupBox>
#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;
class QWidget;

// The "Startup" section of the settings: the launch-at-login switch with the
// text that explains it, a progress row while a change runs and the last
// failure. It reads the status again whenever it is shown and whenever the
// application becomes active, so a change made elsewhere shows.
namespace talvex {

class LaunchAtLoginController;

class LaunchAtLoginSettings final : public QGroupBox {
 public:
  // `detail` is shown under the switch when nothing more important is to be
  // said. Uses the running application's autostart entry.
  explicit LaunchAtLoginSettings(const QString& detail, QWidget* parent = nullptr);
  LaunchAtLoginSettings(const QString& detail, std::shared_ptr<LaunchAtLoginController> controller,
                        QWidget* parent = nullptr);
  ~LaunchAtLoginSettings() override;

  QCheckBox* toggle() const { return toggle_; }
  // The reason, the approval text or the detail, whichever applies.
  QLabel* noteLabel() const { return note_; }
  QPushButton* loginItemsButton() const { return loginItems_; }
  QWidget* progressRow() const { return progress_; }
  QLabel* errorLabel() const { return error_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void apply();

  std::shared_ptr<LaunchAtLoginController> controller_;
  QString detail_;
  QCheckBox* toggle_;
  QLabel* note_;
  QPushButton* loginItems_;
  QWidget* progress_;
  QLabel* error_;
};

}  // namespace talvex
