#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "talvex/core/main_executor.h"
#include "talvex/core/published.h"
#include "talvex/core/text_processing_error.h"

class QDialog;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace platform::sys {
class DefaultsStore;
}

namespace talvex {

class DictationModel;

// What the main window's content works with besides the model. The
// executor runs the watches; every member left empty is the application's
// own.
struct DictationViewServices {
  explicit DictationViewServices(MainExecutor& executor) : executor(executor) {}

  MainExecutor& executor;
  // The standard defaults when null; must outlive the view.
  platform::sys::DefaultsStore* defaults = nullptr;
  // Whether the Parakeet model files are installed (the same test as the
  // model's start-up by default).
  std::function<bool()> modelFilesInstalled;
  // The accessibility-trust query; false when not given.
  std::function<bool()> accessibilityTrusted;
  // Asks for the accessibility permission; nothing when not given.
  std::function<void()> requestAccessibility;
  // The settings page; the real one, kept in step with the trust answer,
  // when not given.
  std::function<QWidget*(QWidget* parent)> makeSettingsPage;
  // The language preparation sheet for a pair (the system's translation
  // service by default).
  std::function<QDialog*(const LanguagePair& pair, QWidget* parent)> makeLanguagePreparation;
  // Shows a folder in the file manager (QDesktopServices by default); false
  // when nothing could open it.
  std::function<bool(const QUrl&)> openFolder;
};

// The content of the main window: the first-run set-up screen until the user
// has left it once, then the workspace with its sidebar of pages, the page
// header, the accessibility banner, the chosen page and the error bar. It
// keeps only the window's own state (the history search, the open language
// preparation, the accessibility trust); everything else is the model's.
// While shown it watches the disk for the Parakeet model files and, on the
// workspace, the accessibility trust.
class DictationView : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kOnboardingCompleteKey = "parakeetOnboardingComplete";
  static constexpr std::chrono::seconds kModelWatchInterval{2};
  static constexpr std::chrono::seconds kTrustWatchInterval{1};

  DictationView(DictationModel& model, DictationViewServices services, QWidget* parent = nullptr);
  ~DictationView() override;

  bool onboardingComplete() const;
  bool insertionAllowed() const { return insertionAllowed_; }
  const std::optional<LanguagePair>& pair() const { return pair_; }
  // Opens the language preparation sheet for `pair`; none closes it.
  void setPair(const std::optional<LanguagePair>& pair);
  Published<std::string>& search() { return search_; }

  // The application became active: the trust is read again.
  void applicationBecameActive();

  // ---- What is shown ----
  // The first-run screen; null on the workspace.
  QWidget* onboarding() const { return onboarding_; }
  // The workspace; null on the first-run screen.
  QWidget* workspace() const { return workspace_; }
  // The sidebar's page buttons, in the order of the pages.
  const std::vector<QPushButton*>& pageButtons() const { return pageButtons_; }
  QLabel* hotKeyHint() const { return hint_; }
  QLabel* titleLabel() const { return title_; }
  QProgressBar* busyIndicator() const { return busy_; }
  // The model download's figures beside the busy indicator; hidden while
  // nothing downloads.
  QLabel* downloadFigures() const { return downloadFigures_; }
  QPushButton* cancelButton() const { return cancel_; }
  QWidget* accessibilityBanner() const { return banner_; }
  QWidget* errorBar() const { return errorBar_; }
  QLabel* errorLabel() const { return errorText_; }
  QPushButton* dismissButton() const { return dismiss_; }
  // The page for the section, as shown: the scroll area it is inside.
  QWidget* page() const { return page_; }
  // The open language preparation sheet, or null.
  QDialog* languagePreparation() const { return sheet_; }
  bool modelWatchRunning() const { return modelWatch_.active(); }
  bool trustWatchRunning() const { return trustWatch_.active(); }

 signals:
  void insertionAllowedChanged(bool allowed);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  enum class PageKind { none, dictation, history, settings };

  void showContent();
  void buildOnboarding();
  // The model download's progress on the first-run screen or in the header.
  void showModelDownload();
  void buildWorkspace();
  QWidget* buildSidebar();
  QWidget* buildDetailColumn();
  void paintColours();
  void refreshSidebar();
  void refreshHeader();
  void refreshBanner();
  void refreshErrorBar();
  void showPage();
  void startWatches();
  void stopWatches();
  void checkModelFiles();
  void readTrust();
  void removeContent();

  DictationModel& model_;
  DictationViewServices services_;
  platform::sys::DefaultsStore& defaults_;
  Published<std::string> search_{std::string()};
  std::optional<LanguagePair> pair_;
  bool insertionAllowed_ = false;

  QVBoxLayout* frame_ = nullptr;
  QWidget* content_ = nullptr;
  QWidget* onboarding_ = nullptr;
  QWidget* workspace_ = nullptr;
  std::vector<QPushButton*> pageButtons_;
  QLabel* hint_ = nullptr;
  QLabel* wordmarkText_ = nullptr;
  QLabel* productName_ = nullptr;
  QWidget* detailColumn_ = nullptr;
  QLabel* title_ = nullptr;
  QProgressBar* busy_ = nullptr;
  QLabel* downloadFigures_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QWidget* banner_ = nullptr;
  QVBoxLayout* pageSlot_ = nullptr;
  QWidget* page_ = nullptr;
  PageKind pageKind_ = PageKind::none;
  // The onboarding screen was shown while the model was missing.
  bool onboardingSawNoModel_ = false;
  QWidget* errorBar_ = nullptr;
  QLabel* errorText_ = nullptr;
  QPushButton* dismiss_ = nullptr;
  QDialog* sheet_ = nullptr;
  MainTimer modelWatch_;
  MainTimer trustWatch_;
  Subscription selectionWatch_;
};

}  // namespace talvex
