#pragma once

#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>

#include "talvex/ui/models/talvex_signals.h"

class QWidget;

namespace talvex {

class RuviSupportView;

// Connects the telemetry facade to the Qt application: the feedback window
// it brings up, and the end of the session when the application is about to
// quit. Make it on the GUI thread after the QApplication, and destroy it
// before the application object (the feedback window goes with it).
class TalvexSignalsQt final : public QObject, public SupportPresenter {
 public:
  static constexpr int windowWidth = 520;

  explicit TalvexSignalsQt(TalvexSignals& telemetry, QObject* parent = nullptr);
  ~TalvexSignalsQt() override;

  // Makes the window on the first call ("Feedback", 520 wide, not
  // resizable, the form in a vertical scroll area), then shows it, brings it
  // to the front and activates it. Closing the window only hides it, so the
  // form keeps its text.
  void presentSupport(const std::string& appName) override;

  // The window once made, else null.
  QWidget* supportWindow() const { return window_.get(); }
  RuviSupportView* supportView() const { return view_; }

  // The form's height for the primary screen's available height (none: no
  // screen): that height less 100, at least 360, and at most 520; 520
  // without a screen.
  static int contentHeight(std::optional<int> availableHeight);

 private:
  TalvexSignals& telemetry_;
  std::unique_ptr<QWidget> window_;
  RuviSupportView* view_ = nullptr;
};

}  // namespace talvex
