#include "talvex/dictation/app/dictation_view.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolButton>
#include <QImage>
#include <QListWidget>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <semaphore>
#include <thread>

#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "talvex/core/local_transcriber.h"
#include "talvex/dictation/app/dictation_page.h"
#include "talvex/dictation/app/dictation_tray.h"
#include "talvex/dictation/app/history_page.h"
#include "talvex/dictation/app/language_preparation_sheet.h"
#include "talvex/dictation/app/qt_dictation_overlay.h"
#include "talvex/dictation/app/settings_page.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/ui/appearance.h"
#include "talvex/ui/control_focus.h"
#include "talvex/ui/parakeet_onboarding.h"
#include "talvex/ui/text_styles.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "test_support/dictation/dictation_model_fixture.h"
#include "test_support/dictation/parakeet_hub.h"
#include "test_support/parakeet/synthetic_parakeet.h"
#include "test_support/ui/contrast.h"
#include "test_support/ui/scrolled_into_view.h"

namespace talvex::dictation_view_testing {
namespace {

using namespace talvex::dictation_testing;

QPushButton* findButton(const QWidget* root, const QString& text) {
  for (QPushButton* button : root->findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

bool showsText(const QWidget* root, const QString& text) {
  for (const QLabel* label : root->findChildren<QLabel*>()) {
    if (label->text() == text && label->isVisibleTo(root)) return true;
  }
  return false;
}

// A complete v3 set as the model-file test sees it: every bundle folder with
// its "coremldata.bin", and the vocabulary.
void writeModelFiles(const fs::path& folder) {
  using namespace kestrelvox;
  const AsrModelFileNames names = modelFileNames(AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
  for (const std::string& bundle :
       {std::string(asr_model_files::preprocessor), names.encoder, names.decoder, names.joint}) {
    fs::create_directories(folder / bundle);
    std::ofstream(folder / bundle / "coremldata.bin") << "model";
  }
  std::ofstream(folder / names.vocabulary) << "[]";
}

class DictationViewTest : public DictationModelFixture {
 protected:
  ~DictationViewTest() override {
    view.reset();
    if (model && model->phase() != DictationPhase::idle) {
      model->cancel();
      captureAccess->grant(false);
      runUntil([&] { return model->phase() == DictationPhase::idle; });
    }
  }

  void completeOnboarding() { defaults.setBool(DictationView::kOnboardingCompleteKey, true); }

  // Starts an installation whose download reports `report` once and then
  // runs until cancelled; returns once the report is shown.
  void startDownloadThatRunsUntilCancelled(const kestrelvox::DownloadProgress& report) {
    const auto reported = std::make_shared<std::binary_semaphore>(0);
    fakeTranscriber().onProgressInstall = [reported, report](const kestrelvox::DownloadProgressHandler& onProgress,
                                                             std::stop_token stop) {
      onProgress(report);
      reported->release();
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      throw kestrelvox::CancellationError();
    };
    model->setupModel();
    reported->acquire();
    ASSERT_TRUE(runUntil([&] { return model->modelDownload().get().has_value(); }));
  }

  // Runs the main thread's clock in steps of the progress interval until
  // `condition` holds: a download's progress reaches the view at its pace.
  bool paced(const std::function<bool()>& condition) {
    return runUntil([&] {
      executor.advance(DictationModel::kDownloadProgressInterval);
      return condition();
    });
  }

  void makeView() {
    DictationViewServices made(executor);
    made.defaults = &defaults;
    made.accessibilityTrusted = [this] { return trusted; };
    made.requestAccessibility = [this] { ++accessibilityRequests; };
    made.makeSettingsPage = makeSettingsPage;
    made.openFolder = [this](const QUrl& url) {
      openedFolders.push_back(url);
      return true;
    };
    view = std::make_unique<DictationView>(*model, std::move(made));
    QObject::connect(view.get(), &DictationView::insertionAllowedChanged, view.get(),
                     [this](bool allowed) { trustSignals.push_back(allowed); });
  }

  // A repair download of a damaged set, cancelled part-way, then taken up
  // again by the page's button `resume`.
  void resumeRepair(const QString& resume);

  bool highlighted(const QPushButton* button) const { return button->property("highlighted").toBool(); }
  int highlightedCount() const {
    int count = 0;
    for (const QPushButton* button : view->pageButtons()) count += highlighted(button) ? 1 : 0;
    return count;
  }

  bool trusted = false;
  int accessibilityRequests = 0;
  std::vector<bool> trustSignals;
  std::vector<QUrl> openedFolders;
  std::function<QWidget*(QWidget*)> makeSettingsPage;
  std::unique_ptr<DictationView> view;
};

// A tiling compositor gives the window the size of its tile, whatever size
// the window asks for, and Qt lays a window out no smaller than its minimum:
// in a 512-pixel tile the view is that wide, every page sits in a scroll
// area inside it, and what does not fit (the first-run screen's welcome, the
// settings' Copy buttons) scrolls into view.
TEST_F(DictationViewTest, InATileSmallerThanItsContentEveryPageScrolls) {
  constexpr int kTileWidth = 512;
  constexpr int kTileHeight = 400;
  // The settings then show the commands to bind, each with a Copy button.
  hotKeys->unavailable = true;
  makeModel();
  const auto reachable = [&](QWidget* widget) { return ui_testing::scrollsIntoView(widget, view.get()); };
  const auto showInTile = [&] {
    makeView();
    view->resize(kTileWidth, kTileHeight);
    view->show();
    QApplication::processEvents();
    EXPECT_EQ(view->size(), QSize(kTileWidth, kTileHeight));
  };

  showInTile();
  auto* onboarding = dynamic_cast<ParakeetOnboarding*>(view->onboarding());
  ASSERT_NE(onboarding, nullptr);
  for (QLabel* welcome : {onboarding->titleLabel(), onboarding->subtitleLabel(), onboarding->explanationLabel()}) {
    ASSERT_NE(welcome, nullptr);
    EXPECT_TRUE(reachable(welcome)) << welcome->text().toStdString();
  }
  for (QPushButton* button : onboarding->findChildren<QPushButton*>()) {
    if (button->isVisibleTo(onboarding)) {
      EXPECT_TRUE(reachable(button)) << button->text().toStdString();
    }
  }

  completeOnboarding();
  showInTile();
  for (const char* section : {"Dictation", "Translate", "History", "Settings"}) {
    SCOPED_TRACE(section);
    model->setSection(section);
    QApplication::processEvents();
    EXPECT_EQ(view->size(), QSize(kTileWidth, kTileHeight));
    auto* scroll = qobject_cast<QScrollArea*>(view->page());
    ASSERT_NE(scroll, nullptr);
    const QRect area(scroll->mapTo(view.get(), QPoint(0, 0)), scroll->size());
    EXPECT_TRUE(view->rect().contains(area)) << "the scroll area itself fits";
  }
  int copies = 0;
  for (QPushButton* button : view->page()->findChildren<QPushButton*>()) {
    if (!button->accessibleName().startsWith("Copy the ")) continue;
    ++copies;
    EXPECT_TRUE(reachable(button)) << button->accessibleName().toStdString();
  }
  EXPECT_EQ(copies, 2);
}

TEST_F(DictationViewTest, AFreshInstallationOnboardsOnceAndThenOpensOnTheWorkspace) {
  // Continue (the model is on disk) and Set up later (it is not) both leave
  // the first-run screen for good.
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed);
    defaults.remove(DictationView::kOnboardingCompleteKey);
    fakeTranscriber().installed = installed;
    if (installed) {
      writeModelFiles(LocalTranscriber::modelDirectory());
    } else {
      fs::remove_all(LocalTranscriber::modelDirectory());
    }
    makeModel();
    makeView();
    view->show();
    auto* onboarding = dynamic_cast<ParakeetOnboarding*>(view->onboarding());
    ASSERT_NE(onboarding, nullptr) << "shown even when the model is installed";
    EXPECT_EQ(view->workspace(), nullptr);
    // The model's changes keep the screen, and what it shows follows them.
    model->setError(std::string("Download failed"));
    onboarding = dynamic_cast<ParakeetOnboarding*>(view->onboarding());
    ASSERT_NE(onboarding, nullptr);
    ASSERT_NE(onboarding->errorLabel(), nullptr);
    EXPECT_EQ(onboarding->errorLabel()->text(), "Download failed");
    model->setError(std::nullopt);
    onboarding = dynamic_cast<ParakeetOnboarding*>(view->onboarding());

    QPushButton* leave = installed ? onboarding->primaryButton() : onboarding->laterButton();
    ASSERT_NE(leave, nullptr);
    EXPECT_EQ(leave->text(), installed ? "Continue" : "Set up later");
    leave->click();
    EXPECT_EQ(view->onboarding(), nullptr);
    ASSERT_NE(view->workspace(), nullptr);
    EXPECT_TRUE(view->onboardingComplete());
    EXPECT_TRUE(view->trustWatchRunning()) << "the workspace's watch starts with it";

    // The next start opens on the workspace.
    view.reset();
    makeView();
    EXPECT_NE(view->workspace(), nullptr);
    EXPECT_EQ(view->onboarding(), nullptr);
    view.reset();
    model.reset();
    executor.runUntilIdle();
  }
}

TEST_F(DictationViewTest, AModelDownloadedFromTheFirstRunScreenIsNotCalledAnEarlierCopy) {
  defaults.remove(DictationView::kOnboardingCompleteKey);
  fs::remove_all(LocalTranscriber::modelDirectory());
  fakeTranscriber().installed = false;
  makeModel();
  makeView();
  view->show();
  auto* onboarding = dynamic_cast<ParakeetOnboarding*>(view->onboarding());
  ASSERT_NE(onboarding, nullptr);
  onboarding->primaryButton()->click();  // Download Parakeet
  ASSERT_TRUE(runUntil([&] { return model->idle() && model->modelReady().get(); }));
  onboarding = dynamic_cast<ParakeetOnboarding*>(view->onboarding());
  ASSERT_NE(onboarding, nullptr);
  EXPECT_EQ(onboarding->subtitleLabel()->text(), "Parakeet is downloaded.");
  EXPECT_FALSE(onboarding->explanationLabel()->text().contains("without downloading"));
}

// A download from the first-run screen shows how far it has come; Cancel
// stops the transfer, keeps what arrived and gives the screen its offer back
// without an error; the next download asks the hub only for the rest.
// The synthetic Parakeet set on a fixture hub whose transfer of the largest
// file holds still halfway until it is cancelled.
struct StalledParakeetHub {
  explicit StalledParakeetHub(const fs::path& served)
      : models(kestrelvox::AsrModelVersion::v3, script(), {{1, test_support::parakeet::kMark + "hello"}}),
        parakeet(models.install(served)),
        large(parakeet.largestFile()),
        size(fs::file_size(parakeet.served() / large)),
        kept(size / 2),
        partial(LocalTranscriber::modelDirectory() / (large + ".partial")) {
    parakeet.hub.disrupt(ParakeetHub::repository(), large,
                         {{.kind = test_support::HubDisruption::Kind::stall, .afterBytes = kept}});
  }
  static test_support::parakeet::ParakeetScript script() {
    test_support::parakeet::ParakeetScript script(test_support::parakeet::kBlank);
    script.on(10, {.token = 1}).on(10, 1, {.token = test_support::parakeet::kBlank, .probability = 1.0f});
    return script;
  }
  std::vector<test_support::HubRequest> largeFileRequests() const {
    return parakeet.hub.requestsTo(ParakeetHub::resolvePath(large));
  }

  const test_support::parakeet::SyntheticParakeetModels models;
  ParakeetHub parakeet;  // serves `models`
  const std::string large;
  const std::uintmax_t size;
  const std::uintmax_t kept;
  const fs::path partial;
};

TEST_F(DictationViewTest, AFirstRunDownloadShowsItsProgressCancelsAndResumes) {
  StalledParakeetHub stalled(folder_ / "served");
  ParakeetHub& parakeet = stalled.parakeet;
  const std::string& large = stalled.large;
  const std::uintmax_t size = stalled.size;
  const std::uintmax_t kept = stalled.kept;
  ASSERT_GT(kept, 0u);
  const fs::path& partial = stalled.partial;
  defaults.remove(DictationView::kOnboardingCompleteKey);
  transcriber = DictationTranscriber::local();
  makeModel();
  makeView();
  view->show();
  const auto screen = [&] { return dynamic_cast<ParakeetOnboarding*>(view->onboarding()); };
  screen()->primaryButton()->click();  // Download Parakeet

  ASSERT_TRUE(paced([&] {
    std::error_code missing;
    const std::optional<ModelDownloadProgress>& download = model->modelDownload().get();
    return fs::file_size(partial, missing) == kept && download && screen()->progressBar() &&
           screen()->progressBar()->value() > 0;
  }));
  const ModelDownloadProgress shown = *model->modelDownload().get();
  EXPECT_GT(shown.totalBytes, static_cast<std::int64_t>(size));
  EXPECT_LT(shown.bytes, shown.totalBytes);
  EXPECT_EQ(screen()->progressBar()->maximum(), 1000);
  EXPECT_EQ(screen()->progressBar()->value(), std::lround(shown.fraction * 1000));
  EXPECT_EQ(screen()->downloadFiguresLabel()->text(), modelDownloadText(shown.fraction, shown.bytes, shown.totalBytes));
  const std::size_t asked = parakeet.hub.requestsTo(ParakeetHub::resolvePath(large)).size();

  ASSERT_NE(screen()->cancelButton(), nullptr);
  screen()->cancelButton()->click();
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
  EXPECT_FALSE(model->error().get()) << "a cancel is no failure";
  EXPECT_FALSE(model->modelReady().get());
  EXPECT_FALSE(model->modelDownload().get());
  ASSERT_NE(screen(), nullptr);
  EXPECT_EQ(screen()->errorLabel(), nullptr);
  EXPECT_EQ(screen()->progressBar(), nullptr);
  EXPECT_EQ(screen()->primaryButton()->text(), "Download Parakeet");
  EXPECT_TRUE(screen()->primaryButton()->isEnabled());
  EXPECT_NE(screen()->laterButton(), nullptr);
  ASSERT_NE(screen()->noteLabel(), nullptr) << "a neutral line says what happened";
  EXPECT_EQ(screen()->noteLabel()->text().toStdString(), model->status().get());
  EXPECT_EQ(fs::file_size(partial), kept) << "what arrived stays for the next time";
  EXPECT_EQ(parakeet.hub.requestsTo(ParakeetHub::resolvePath(large)).size(), asked) << "nothing asked after Cancel";

  // The next start says so too.
  view.reset();
  model.reset();
  executor.runUntilIdle();
  makeModel();
  makeView();
  view->show();
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
  ASSERT_NE(screen(), nullptr);
  ASSERT_NE(screen()->noteLabel(), nullptr) << "the start says what is kept";
  EXPECT_EQ(screen()->noteLabel()->text().toStdString(), DictationModel::kDownloadUnfinished);
  EXPECT_EQ(screen()->primaryButton()->text(), "Download Parakeet");

  screen()->primaryButton()->click();
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
  EXPECT_FALSE(model->error().get());
  EXPECT_TRUE(model->modelReady().get());
  const std::vector<test_support::HubRequest> requests =
      parakeet.hub.requestsTo(ParakeetHub::resolvePath(large));
  ASSERT_EQ(requests.size(), asked + 1);
  EXPECT_EQ(requests.back().header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(fs::file_size(LocalTranscriber::modelDirectory() / large), size);
  EXPECT_EQ(screen()->subtitleLabel()->text(), "Parakeet is downloaded.");
}

// "Prepare Parakeet again" for a damaged set downloads its damaged files
// again: the page shows how far that has come, Cancel stops the transfer
// without an error and keeps what arrived, and preparing again asks the hub
// only for the rest.
TEST_F(DictationViewTest, ARepairDownloadShowsItsProgressCancelsAndResumes) {
  // After the Cancel the set is incomplete, so the page offers the
  // installation as well: either way on resumes from what arrived.
  for (const char* resume : {"Prepare Parakeet again", "Set up local Parakeet"}) {
    SCOPED_TRACE(resume);
    view.reset();
    model.reset();
    executor.runUntilIdle();
    fs::remove_all(LocalTranscriber::modelDirectory());
    resumeRepair(resume);
  }
}

void DictationViewTest::resumeRepair(const QString& resume) {
  StalledParakeetHub stalled(folder_ / "served" / resume.toStdString());
  ASSERT_GT(stalled.kept, 0u);
  stalled.models.install(LocalTranscriber::modelDirectory().parent_path());
  const std::string vocabulary =
      kestrelvox::modelFileNames(kestrelvox::AsrModelVersion::v3, kestrelvox::ParakeetEncoderPrecision::int8)
          .vocabulary;
  std::ofstream(LocalTranscriber::modelDirectory() / vocabulary, std::ios::trunc) << "{\"0\": ";
  // The large file is cut short too, so that the repair fetches it again.
  fs::resize_file(LocalTranscriber::modelDirectory() / stalled.large, stalled.size - 1);
  completeOnboarding();
  transcriber = DictationTranscriber::local();
  makeModel();
  makeView();
  view->show();
  ASSERT_TRUE(runUntil([&] { return model->parakeetDamaged().get() && !model->preparingParakeet().get(); }));
  const auto page = [&] {
    auto* scroll = dynamic_cast<QScrollArea*>(view->page());
    return scroll ? dynamic_cast<DictationPage*>(scroll->widget()) : nullptr;
  };
  ASSERT_NE(page(), nullptr);
  ASSERT_NE(page()->prepareAgainButton(), nullptr);
  page()->prepareAgainButton()->click();

  ASSERT_TRUE(paced([&] {
    std::error_code missing;
    return fs::file_size(stalled.partial, missing) == stalled.kept && model->repairDownload().get() &&
           page()->preparationBar() && page()->preparationBar()->value() > 0;
  }));
  const ModelDownloadProgress shown = *model->repairDownload().get();
  EXPECT_LT(shown.bytes, shown.totalBytes);
  EXPECT_EQ(page()->preparationBar()->maximum(), 1000);
  EXPECT_EQ(page()->preparationBar()->value(), std::lround(shown.fraction * 1000));
  EXPECT_TRUE(page()->preparationFigures()->isVisibleTo(page()));
  EXPECT_EQ(page()->preparationFigures()->text(), modelDownloadText(shown.fraction, shown.bytes, shown.totalBytes));
  EXPECT_FALSE(model->modelDownload().get()) << "the header's download is the installation's";
  ASSERT_NE(page()->preparationText(), nullptr);
  EXPECT_EQ(page()->preparationText()->text().toStdString(), DictationPage::kRepairDownloading)
      << "a dictation started now waits for the download";
  const std::size_t asked = stalled.largeFileRequests().size();

  ASSERT_NE(page()->preparationCancel(), nullptr);
  page()->preparationCancel()->click();
  ASSERT_TRUE(runUntil([&] { return !model->preparingParakeet().get(); }));
  EXPECT_FALSE(model->preparationError().get()) << "a cancel is no failure";
  EXPECT_FALSE(model->error().get());
  EXPECT_TRUE(model->preparationCanceled().get());
  EXPECT_TRUE(model->parakeetDamaged().get()) << "the set is still to be repaired";
  EXPECT_FALSE(model->repairDownload().get());
  EXPECT_EQ(page()->preparationBar(), nullptr);
  EXPECT_TRUE(showsText(page(), DictationModel::kDownloadCanceled));
  EXPECT_EQ(fs::file_size(stalled.partial), stalled.kept) << "what arrived stays for the next time";
  EXPECT_EQ(stalled.largeFileRequests().size(), asked) << "nothing asked after Cancel";

  executor.advance(DictationView::kModelWatchInterval);  // the model-file check sees the incomplete set
  EXPECT_FALSE(model->modelReady().get());
  QPushButton* onward = findButton(page(), resume);
  ASSERT_NE(onward, nullptr);
  ASSERT_TRUE(onward->isEnabled());
  onward->click();
  ASSERT_TRUE(runUntil([&] { return model->idle() && !model->preparingParakeet().get(); }));
  EXPECT_FALSE(model->error().get());
  EXPECT_FALSE(model->preparationError().get());
  EXPECT_TRUE(model->parakeetPrepared().get());
  EXPECT_FALSE(model->parakeetDamaged().get());
  EXPECT_FALSE(model->preparationCanceled().get());
  const std::vector<test_support::HubRequest> requests = stalled.largeFileRequests();
  ASSERT_EQ(requests.size(), asked + 1);
  EXPECT_EQ(requests.back().header("Range"), "bytes=" + std::to_string(stalled.kept) + "-");
  EXPECT_FALSE(fs::exists(stalled.partial));
  EXPECT_EQ(fs::file_size(LocalTranscriber::modelDirectory() / stalled.large), stalled.size);
  EXPECT_FALSE(showsText(page(), DictationModel::kDownloadCanceled));
  EXPECT_TRUE(model->modelReady().get());
}

// In the workspace the header carries the download's share and figures, and
// its Cancel ends the installation without an error.
TEST_F(DictationViewTest, TheHeaderShowsTheDownloadAndItsCancelIsNoError) {
  completeOnboarding();
  makeModel();
  makeView();
  view->show();
  startDownloadThatRunsUntilCancelled({0.1, kestrelvox::DownloadPhase::downloading(1, 4), 250'000'000, 600'000'000});
  EXPECT_TRUE(view->busyIndicator()->isVisible());
  EXPECT_EQ(view->busyIndicator()->maximum(), 1000);
  EXPECT_EQ(view->busyIndicator()->value(), 417);
  EXPECT_TRUE(view->downloadFigures()->isVisible());
  EXPECT_EQ(view->downloadFigures()->text(), modelDownloadText(250.0 / 600, 250'000'000, 600'000'000));

  view->cancelButton()->click();
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
  EXPECT_FALSE(model->error().get());
  EXPECT_FALSE(view->errorBar()->isVisible());
  EXPECT_FALSE(view->busyIndicator()->isVisible());
  EXPECT_FALSE(view->downloadFigures()->isVisible());
  EXPECT_EQ(model->status().get(), DictationModel::kDownloadCanceled);
}

TEST_F(DictationViewTest, ModelFilesAppearingAndDisappearingReachTheModelWithinOneTick) {
  fakeTranscriber().preloadFails = true;  // so that every preparation asked for shows as a load
  makeModel();
  completeOnboarding();
  makeView();
  view->show();
  executor.runUntilIdle();
  ASSERT_FALSE(model->modelReady().get());
  ASSERT_EQ(fakeTranscriber().preloads.load(), 0);

  // Another application of the family installs the model.
  const fs::path staged = folder_ / "staged";
  writeModelFiles(staged);
  const fs::path installedFolder = LocalTranscriber::modelDirectory();
  fs::create_directories(installedFolder);
  fs::copy(staged, installedFolder, fs::copy_options::recursive);
  fakeTranscriber().installed = true;
  executor.advance(DictationView::kModelWatchInterval);
  EXPECT_TRUE(model->modelReady().get());
  ASSERT_TRUE(runUntil([&] { return !model->preparingParakeet().get(); }));
  EXPECT_EQ(fakeTranscriber().preloads.load(), 1);
  for (int tick = 0; tick < 3; ++tick) executor.advance(DictationView::kModelWatchInterval);
  ASSERT_TRUE(runUntil([&] { return !model->preparingParakeet().get(); }));
  EXPECT_EQ(fakeTranscriber().preloads.load(), 1) << "not again while the files stay";

  // The files go away: the model hears of it and nothing is started.
  fs::remove_all(installedFolder);
  fakeTranscriber().installed = false;
  const std::string status = model->status().get();
  executor.advance(DictationView::kModelWatchInterval);
  EXPECT_FALSE(model->modelReady().get());
  EXPECT_FALSE(model->preparingParakeet().get());
  EXPECT_EQ(fakeTranscriber().preloads.load(), 1);
  EXPECT_EQ(fakeTranscriber().installs.load(), 0);
  EXPECT_EQ(model->status().get(), status);

  // Hidden, the window watches nothing.
  view->hide();
  EXPECT_FALSE(view->modelWatchRunning());
  EXPECT_FALSE(view->trustWatchRunning());
  fs::copy(staged, installedFolder, fs::copy_options::recursive);
  executor.advance(3 * DictationView::kModelWatchInterval);
  EXPECT_FALSE(model->modelReady().get());
  view->show();
  EXPECT_TRUE(model->modelReady().get()) << "checked at once when shown again";
}

TEST_F(DictationViewTest, TheBannerAsksForAccessibilityOnlyWhileInsertionIsOnAndUntrusted) {
  makeModel();
  completeOnboarding();
  makeView();
  view->show();
  ASSERT_TRUE(model->autoInsert().get());
  QWidget* banner = view->accessibilityBanner();
  EXPECT_TRUE(banner->isVisibleTo(view.get()));
  EXPECT_FALSE(view->insertionAllowed());
  EXPECT_TRUE(showsText(banner,
                        "Turn on desktop accessibility (AT-SPI) to let Talvex Dictation insert text. Until then, "
                        "results are copied instead of inserted at your cursor."));
  findButton(banner, "Open Accessibility settings")->click();
  EXPECT_EQ(accessibilityRequests, 1);

  // Granted meanwhile: gone within one tick of the trust watch.
  trusted = true;
  executor.advance(DictationView::kTrustWatchInterval);
  EXPECT_FALSE(banner->isVisibleTo(view.get()));
  EXPECT_TRUE(view->insertionAllowed());
  EXPECT_EQ(trustSignals, std::vector<bool>{true});
  executor.advance(3 * DictationView::kTrustWatchInterval);
  EXPECT_EQ(trustSignals, std::vector<bool>{true}) << "announced on change only";

  // Withdrawn, then granted while the application was away: read at once
  // when it becomes active.
  trusted = false;
  executor.advance(DictationView::kTrustWatchInterval);
  EXPECT_TRUE(banner->isVisibleTo(view.get()));
  trusted = true;
  view->applicationBecameActive();
  EXPECT_FALSE(banner->isVisibleTo(view.get()));
  EXPECT_EQ(trustSignals, (std::vector<bool>{true, false, true}));

  // Without automatic insertion there is nothing to ask for.
  model->setAutoInsert(false);
  trusted = false;
  executor.advance(DictationView::kTrustWatchInterval);
  EXPECT_FALSE(view->insertionAllowed());
  EXPECT_FALSE(banner->isVisibleTo(view.get()));
}

TEST_F(DictationViewTest, TheHeaderShowsCancelOnlyWhenThereIsADictationToCancel) {
  makeModel(false);
  completeOnboarding();
  makeView();
  ASSERT_TRUE(model->loadingHistory().get());
  EXPECT_TRUE(view->busyIndicator()->isVisibleTo(view.get()));
  EXPECT_FALSE(view->cancelButton()->isVisibleTo(view.get())) << "nothing to cancel while the history loads";

  ASSERT_TRUE(runUntil([&] { return !model->loadingHistory().get(); }));
  EXPECT_FALSE(view->busyIndicator()->isVisibleTo(view.get()));
  EXPECT_FALSE(view->cancelButton()->isVisibleTo(view.get()));
  EXPECT_EQ(view->titleLabel()->text(), "Dictation");

  captureAccess->answer = std::nullopt;
  model->button(false);
  executor.runUntilIdle();
  ASSERT_EQ(model->phase(), DictationPhase::preparing);
  EXPECT_TRUE(view->busyIndicator()->isVisibleTo(view.get()));
  ASSERT_TRUE(view->cancelButton()->isVisibleTo(view.get()));
  view->cancelButton()->click();
  captureAccess->grant(false);
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
  EXPECT_FALSE(view->cancelButton()->isVisibleTo(view.get()));

  // A message stays until it is dismissed.
  model->setError(std::string("The microphone is not available."));
  EXPECT_TRUE(view->errorBar()->isVisibleTo(view.get()));
  EXPECT_EQ(view->errorLabel()->text(), "The microphone is not available.");
  EXPECT_EQ(view->dismissButton()->accessibleName(), "Dismiss message");
  view->dismissButton()->click();
  EXPECT_FALSE(model->error().get().has_value());
  EXPECT_FALSE(view->errorBar()->isVisibleTo(view.get()));
}

TEST_F(DictationViewTest, TheOverlaysCrossCancelsWithoutAnErrorWhileAFailureStillShowsAsOne) {
  DictationModelServices made = services();
  QtDictationOverlay* panel = nullptr;
  made.makeOverlay = [&panel](DictationModel& model) -> std::unique_ptr<DictationOverlay> {
    auto overlay = std::make_unique<QtDictationOverlay>(model);
    panel = overlay.get();
    return overlay;
  };
  model = DictationModel::make(std::move(made));
  ASSERT_TRUE(runUntil([&] { return !model->loadingHistory().get(); }));
  completeOnboarding();
  makeView();
  DictationMenu menu(*model, [] {}, [] {});
  const auto errorShown = [&] { return view->errorBar()->isVisibleTo(view.get()); };
  const auto record = [&] {
    model->shortcutPressed(false);
    model->shortcutReleased(false);
    executor.runUntilIdle();
    ASSERT_EQ(model->phase(), DictationPhase::recording);
    ASSERT_TRUE(panel && panel->panel().isVisible());
  };
  constexpr const char* kCanceled = "Dictation canceled. Audio remains in History.";

  // While recording.
  record();
  panel->statusView().cancelButton()->click();
  EXPECT_EQ(model->phase(), DictationPhase::idle);
  EXPECT_FALSE(errorShown());
  EXPECT_FALSE(panel->panel().isVisible());
  EXPECT_FALSE(panel->statusView().showsFailure());
  EXPECT_EQ(menu.statusItem()->text().toStdString(), kCanceled);
  const std::optional<Recording> kept = stored(model->history().get().front().id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, "interrupted");
  EXPECT_EQ(kept->failure, kCanceled);

  // While processing.
  fakeTranscriber().onTranscribe = [](const fs::path&, std::stop_token stop) -> std::vector<TranscriptSegment> {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    throw platform::sys::CancellationError();
  };
  record();
  model->shortcutPressed(false);
  model->shortcutReleased(false);
  ASSERT_EQ(model->phase(), DictationPhase::processing);
  panel->statusView().cancelButton()->click();
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
  EXPECT_FALSE(errorShown());
  EXPECT_FALSE(panel->panel().isVisible());
  EXPECT_EQ(menu.statusItem()->text().toStdString(), "Processing canceled. Your audio and available text are saved.");
  EXPECT_EQ(model->history().get().size(), 2u);

  // A recorder that stops by itself is a failure, and says so everywhere.
  constexpr const char* kStopped = "The microphone stopped recording. Available audio was preserved.";
  record();
  recorder->onError(kStopped);
  EXPECT_TRUE(errorShown());
  EXPECT_EQ(view->errorLabel()->text().toStdString(), kStopped);
  EXPECT_TRUE(panel->panel().isVisible());
  EXPECT_TRUE(panel->statusView().showsFailure());
  EXPECT_EQ(menu.statusItem()->text().toStdString(), "Could not complete dictation");
  panel->hide();
}

TEST_F(DictationViewTest, ASelectionChangeStopsThePlayback) {
  const Recording first = saved({"first"}, recordDateNow());
  const Recording second = saved({"second"}, recordDateNow() - std::chrono::minutes(1));
  for (const Recording& recording : {first, second}) {
    std::ofstream(Library(libraryRoot()).folder(recording.id) / "microphone.caf") << "audio";
  }
  makeModel();
  completeOnboarding();
  makeView();
  model->setSelected(first.id);
  model->play(first);
  ASSERT_TRUE(model->playing().get());
  log->clear();
  model->setSelected(second.id);
  EXPECT_FALSE(model->playing().get());
  EXPECT_EQ(*log, std::vector<std::string>{"player stop"});
}

TEST_F(DictationViewTest, TheSectionChoosesThePageAndTheHighlight) {
  makeModel();
  completeOnboarding();
  makeSettingsPage = [](QWidget* parent) {
    auto* page = new QLabel("the settings", parent);
    page->setObjectName("givenSettings");
    return page;
  };
  makeView();
  const std::vector<QPushButton*>& buttons = view->pageButtons();
  ASSERT_EQ(buttons.size(), 4u);
  const char* titles[] = {"Dictation", "Translate", "History", "Settings"};
  const char* symbols[] = {"mic", "character.bubble", "clock", "slider.horizontal.3"};
  for (std::size_t index = 0; index < 4; ++index) {
    EXPECT_EQ(buttons[index]->text(), titles[index]);
    EXPECT_EQ(buttons[index]->property("symbol").toString(), symbols[index]);
  }

  struct Case {
    const char* section;
    int highlightedButton;  // -1: none
    const char* page;
  };
  const Case cases[] = {
      {"Translate", 1, "dictation"}, {"History", 2, "history"}, {"Settings", 3, "settings"},
      {"Dictation", 0, "dictation"}, {"Elsewhere", -1, "settings"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.section);
    model->setSection(entry.section);
    EXPECT_EQ(view->titleLabel()->text(), entry.section);
    if (entry.highlightedButton < 0) {
      EXPECT_EQ(highlightedCount(), 0);
    } else {
      EXPECT_EQ(highlightedCount(), 1);
      EXPECT_TRUE(highlighted(buttons[static_cast<std::size_t>(entry.highlightedButton)]));
    }
    const std::string page = entry.page;
    auto* scroll = dynamic_cast<QScrollArea*>(view->page());
    ASSERT_NE(scroll, nullptr);
    if (page == "history") {
      EXPECT_NE(dynamic_cast<HistoryPage*>(scroll->widget()), nullptr);
    } else if (page == "dictation") {
      EXPECT_NE(dynamic_cast<DictationPage*>(scroll->widget()), nullptr);
    } else {
      EXPECT_EQ(scroll->widget()->objectName(), "givenSettings");
    }
  }

  // A sidebar button writes its title.
  buttons[2]->click();
  EXPECT_EQ(model->section().get(), "History");

  // Without a given page the real settings page shows, and its access
  // status follows the trust watch within one tick.
  makeSettingsPage = nullptr;
  trusted = false;
  makeView();
  view->show();
  model->setSection("Settings");
  auto* scroll = dynamic_cast<QScrollArea*>(view->page());
  ASSERT_NE(scroll, nullptr);
  auto* settings = dynamic_cast<SettingsPage*>(scroll->widget());
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->objectName(), "settingsPage");
  EXPECT_TRUE(showsText(settings, "Text insertion access is disabled"));
  trusted = true;
  executor.advance(DictationView::kTrustWatchInterval);
  EXPECT_TRUE(settings->insertionAllowed());
  EXPECT_TRUE(showsText(settings, "Text insertion access is enabled"));
}

TEST_F(DictationViewTest, TheHotKeyHintFollowsTheShortcutSetting) {
  makeModel();
  completeOnboarding();
  makeView();
  EXPECT_EQ(view->hotKeyHint()->text(), "Enable your shortcut in Settings");
  EXPECT_TRUE(showsText(view.get(), "Only on this computer"));
  model->setError(std::string("shown"));
  for (QAbstractButton* control : view->workspace()->findChildren<QAbstractButton*>()) {
    EXPECT_TRUE(hasTalvexControlFocus(control)) << control->text().toStdString();
  }
  model->setShortcutPreset(DictationShortcutPreset::controlOptionCommandSpace);
  model->setShortcutEnabled(true);
  EXPECT_EQ(view->hotKeyHint()->text(), "Ctrl+Alt+Super+Space");
  model->setShortcutEnabled(false);
  EXPECT_EQ(view->hotKeyHint()->text(), "Enable your shortcut in Settings");
}

TEST_F(DictationViewTest, TheLanguageSheetIsPresentedWhileAPairIsSet) {
  makeModel();
  completeOnboarding();
  makeView();
  model->setLanguageDownload(LanguagePair{"en", "pt"});
  auto* scroll = dynamic_cast<QScrollArea*>(view->page());
  ASSERT_NE(scroll, nullptr);
  findButton(scroll->widget(), "Set up translation languages")->click();
  ASSERT_EQ(view->pair(), (LanguagePair{"en", "pt"}));
  auto* sheet = dynamic_cast<DictationLanguagePreparation*>(view->languagePreparation());
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->pair(), (LanguagePair{"en", "pt"}));
  EXPECT_TRUE(sheet->isVisible());

  sheet->closeButton()->click();
  EXPECT_FALSE(view->pair().has_value());
  EXPECT_EQ(view->languagePreparation(), nullptr);
}

// Markup that Qt would guess as rich text: shown as it is, it loads no file.
TEST_F(DictationViewTest, TextTheAppDidNotWriteShowsAsTypedOnEveryPage) {
  const std::string markup = "<b>x</b><img src=\"file:///etc/hostname\">";
  ASSERT_TRUE(Qt::mightBeRichText(QString::fromStdString(markup)));
  completeOnboarding();
  Recording recording = saved({markup}, recordDateNow());
  recording.title = markup;
  recording.state = "interrupted";
  recording.failure = markup;
  Library(libraryRoot()).save(recording);
  insertion->field = InsertionTarget{};
  insertion->field->pid = 4242;
  insertion->field->appName = markup;  // "Paste requested in <appName>…"
  fakeTranscriber().onTranscribe = [&](const fs::path&, std::stop_token) {
    return std::vector<TranscriptSegment>{TranscriptSegment{.text = markup}};
  };
  makeModel();
  QtDictationOverlay overlay(*model);
  makeView();
  view->show();

  const auto expectShownAsTyped = [&](const QWidget* root, const char* where) {
    int shown = 0;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
      if (!label->text().contains(QStringLiteral("<img"))) continue;
      ++shown;
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << where << ": " << label->text().toStdString();
    }
    EXPECT_GT(shown, 0) << where;
  };
  model->setError(markup);
  for (const char* section : {"History", "Dictation"}) {
    model->setSection(section);
    executor.runUntilIdle();
    expectShownAsTyped(view.get(), section);
  }
  EXPECT_TRUE(showsText(view->errorBar(), QString::fromStdString(markup)));

  // A dictation pasted into that field: the status line and the overlay.
  model->button(false);
  executor.runUntilIdle();
  model->button(false);
  ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::idle; }));
  ASSERT_TRUE(model->status().get().find(markup) != std::string::npos) << model->status().get();
  executor.runUntilIdle();
  expectShownAsTyped(view.get(), "status line");
  expectShownAsTyped(&overlay.statusView(), "overlay");
}

using ui_testing::contrast;

// The contrast of what is painted in `area`: its most frequent colour is the
// background, the pixel farthest from it the text (glyph stems reach the full
// text colour).
double paintedContrast(const QImage& image, const QRect& area) {
  std::map<QRgb, int> counts;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
  }
  const QColor background(
      std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
  double best = 1.0;
  for (const auto& [pixel, count] : counts) best = std::max(best, contrast(QColor(pixel), background));
  return best;
}

// Checks the painted text of every label shown in `window` (grabbed as
// `image`), and the pictures of its symbols (3:1, as for any graphic that
// carries meaning), and returns how many there were.
int expectReadableLabels(const QWidget& window, const QImage& image, const QString& where) {
  int checked = 0;
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    const bool symbol = label->property("symbol").isValid() && !label->pixmap().isNull();
    if ((label->text().trimmed().isEmpty() && !symbol) || !label->isVisibleTo(&window)) continue;
    // Only what shows of it: a scrolled page clips its labels.
    const QRect shown = label->visibleRegion().boundingRect().intersected(label->contentsRect());
    const QRect area = QRect(label->mapTo(&window, shown.topLeft()), shown.size()).intersected(image.rect());
    if (area.isEmpty()) continue;
    ++checked;
    EXPECT_GE(paintedContrast(image, area), symbol ? 3.0 : 4.5)
        << (where + (symbol ? label->property("symbol").toString() : label->text())).toStdString();
  }
  return checked;
}

// Every page as painted in light and in dark, with the error bar showing:
// each label's text, and the painted rows of the history with the selected
// "Recoverable" one.
TEST_F(DictationViewTest, EveryPageIsReadableInLightAndDark) {
  completeOnboarding();
  saved({"A finished dictation"}, recordDateNow());
  Recording interrupted = saved({}, recordDateNow() - std::chrono::minutes(3));
  interrupted.state = "interrupted";
  Library(libraryRoot()).save(interrupted);
  // Enough older ones for the history's list to scroll, one of them long
  // enough for its detail to scroll.
  const Recording longest =
      saved(std::vector<std::string>(40, "A long dictation that fills the detail pane line after line."),
            recordDateNow() - std::chrono::hours(24));
  for (int day = 2; day < 14; ++day) saved({"An older dictation"}, recordDateNow() - std::chrono::hours(24 * day));
  makeModel();
  makeView();
  view->resize(900, 620);
  view->show();
  const QPalette platform = QApplication::palette();
  // A scroll bar's thumb stands out from the groove it moves in.
  const auto expectVisibleThumb = [](QScrollBar* bar, const std::string& where) {
    ASSERT_TRUE(bar->isVisible()) << where;
    bar->setValue(0);
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = Qt::Vertical;
    option.maximum = bar->maximum();
    option.pageStep = bar->pageStep();
    option.singleStep = bar->singleStep();
    option.subControls = QStyle::SC_All;
    const QRect thumb = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
    const QImage painted = bar->grab().toImage();
    const QColor thumbColour = painted.pixelColor(thumb.center());
    const QColor grooveColour = painted.pixelColor(thumb.center().x(), (thumb.bottom() + bar->height()) / 2);
    EXPECT_GE(contrast(thumbColour, grooveColour), 3.0)
        << where << "the scroll bar's thumb " << thumbColour.name().toStdString() << " on "
        << grooveColour.name().toStdString();
  };
  // "system" is the platform's palette, a light one here.
  for (const char* appearance : {"dark", "light", "system"}) {
    applyAppearance(appearance);
    {
      // The welcome screen, with its note about a download.
      ParakeetOnboarding welcome("Dictation", false, false, {}, std::nullopt, {}, {});
      welcome.showNote(DictationModel::kDownloadCanceled);
      welcome.resize(900, 620);
      welcome.show();
      QApplication::processEvents();
      const QString where = QStringLiteral("%1 welcome: ").arg(appearance);
      EXPECT_GT(expectReadableLabels(welcome, welcome.grab().toImage(), where), 3) << where.toStdString();
    }
    for (const char* section : {"Dictation", "Translate", "History", "Settings"}) {
      model->setSection(section);
      model->setSelected(interrupted.id);
      model->setError("The microphone could not start.");
      executor.runUntilIdle();
      QApplication::processEvents();
      const QImage image = view->grab().toImage();
      ASSERT_EQ(image.devicePixelRatio(), 1.0);
      const QString where = QStringLiteral("%1 %2: ").arg(appearance, section);
      EXPECT_EQ(qGray(image.pixel(image.width() - 20, image.height() - 20)) < 128, std::string(appearance) == "dark")
          << where.toStdString() << "the page's canvas";
      EXPECT_GT(expectReadableLabels(*view, image, where), 3) << where.toStdString();
      auto* scroll = dynamic_cast<QScrollArea*>(view->page());
      ASSERT_NE(scroll, nullptr);
      auto* history = dynamic_cast<HistoryPage*>(scroll->widget());
      // The page does not fit; the history's panes scroll themselves.
      if (!history) expectVisibleThumb(scroll->verticalScrollBar(), where.toStdString());
      if (history) {
        QListWidget* list = history->list();
        for (int row = 0; row < list->count(); ++row) {
          const QRect rect = list->visualItemRect(list->item(row));
          if (!list->viewport()->rect().contains(rect)) continue;
          // The row's last line: its date, or "Recoverable" under it.
          const int line = QFontMetrics(TextStyles::caption()).height() + 2;
          const QRect lastLine(list->viewport()->mapTo(view.get(), QPoint(rect.left(), rect.bottom() - line)),
                               QSize(rect.width(), line));
          EXPECT_GE(paintedContrast(image, lastLine.intersected(image.rect())), 4.5)
              << where.toStdString() << "row " << row << (list->item(row)->isSelected() ? " (selected)" : "");
        }
        ASSERT_TRUE(history->rowRecoverable(list->currentRow()));
        expectVisibleThumb(list->verticalScrollBar(), where.toStdString() + "list: ");
        model->setSelected(longest.id);
        executor.runUntilIdle();
        QApplication::processEvents();
        auto* detail = history->findChild<QScrollArea*>();
        ASSERT_NE(detail, nullptr);
        expectVisibleThumb(detail->verticalScrollBar(), where.toStdString() + "detail: ");
      }
    }
  }
  QApplication::setPalette(platform);
}


// With the banner and the error bar taking room, a page longer than what is
// left scrolls from the first frame painted after a change (one form of the
// dictation page after the other, a page made anew): no label is squeezed
// below the height its text needs and none overlaps another.
TEST_F(DictationViewTest, APageThatDoesNotFitScrollsInsteadOfSqueezing) {
  completeOnboarding();
  saved({"A finished dictation"}, recordDateNow());
  makeModel();
  makeView();
  view->resize(900, 620);
  view->show();
  model->setError("The microphone could not start.");
  for (const char* section : {"Dictation", "Translate", "Settings", "Dictation"}) {
    model->setSection(section);
    executor.runUntilIdle();
    QApplication::processEvents();
    SCOPED_TRACE(section);
    auto* scroll = dynamic_cast<QScrollArea*>(view->page());
    ASSERT_NE(scroll, nullptr);
    ASSERT_TRUE(view->findChild<QWidget*>("accessibilityBanner")->isVisible());
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the page is longer than its viewport";
    QWidget* page = scroll->widget();
    std::vector<std::pair<const QLabel*, QRect>> shown;
    for (const QLabel* label : page->findChildren<QLabel*>()) {
      if (label->text().isEmpty() || !label->isVisibleTo(page)) continue;
      const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
      EXPECT_GE(label->height(), needed) << label->text().toStdString();
      shown.emplace_back(label, QRect(label->mapTo(page, QPoint(0, 0)), label->size()));
    }
    EXPECT_GT(shown.size(), 3u);
    for (std::size_t a = 0; a < shown.size(); ++a) {
      for (std::size_t b = a + 1; b < shown.size(); ++b) {
        EXPECT_FALSE(shown[a].second.intersects(shown[b].second))
            << shown[a].first->text().toStdString() << " / " << shown[b].first->text().toStdString();
      }
    }
  }
}

// The windows besides the main one, made while the appearance was light and
// then shown in dark and in light: the overlay while recording and with a
// failure, the first-run screen with an error, the language sheet and the
// tray's menu. Each one's background follows the appearance, and all its
// text, the menu's status line and unavailable commands included, stays
// readable.
TEST_F(DictationViewTest, TheOtherWindowsFollowTheAppearanceAndStayReadable) {
  makeModel();
  const QPalette platform = QApplication::palette();
  applyAppearance("light");
  QtDictationOverlay recording(*model);
  QtDictationOverlay failure(*model);
  failure.showFailure("Could not start the microphone. Check your input device.");
  ParakeetOnboarding onboarding(
      "Dictation", false, false, {},
      QString("There is no connection to the model hub, so Parakeet could not be downloaded."), {}, {});
  onboarding.resize(900, 620);
  DictationLanguagePreparation sheet(LanguagePair{"en", "es"}, nullptr, executor);
  DictationMenu menu(*model, [] {}, [] {});
  recording.show();
  model->button(false);
  ASSERT_TRUE(runUntil([&] { return model->phase() == DictationPhase::recording; }));
  ASSERT_TRUE(recording.statusView().showsRecordingRow());
  ASSERT_FALSE(menu.actions().front()->isEnabled()) << "the status line";

  const std::pair<const char*, QWidget*> windows[] = {{"recording overlay", &recording.panel()},
                                                      {"failure overlay", &failure.panel()},
                                                      {"first-run screen", &onboarding},
                                                      {"language sheet", &sheet},
                                                      {"tray menu", &menu}};
  for (const char* appearance : {"dark", "light"}) {
    applyAppearance(appearance);
    for (const auto& [name, window] : windows) {
      if (window == &menu) {
        menu.popup(QPoint(0, 0));
      } else {
        window->show();
      }
      QApplication::processEvents();
      const QImage image = window->grab().toImage();
      const QString where = QStringLiteral("%1 %2: ").arg(appearance, name);
      EXPECT_EQ(qGray(image.pixel(image.width() - 20, image.height() - 20)) < 128, std::string(appearance) == "dark")
          << where.toStdString() << "the background";
      if (window == &menu) {
        for (QAction* action : menu.actions()) {
          if (action->isSeparator() || !action->isVisible()) continue;
          EXPECT_GE(paintedContrast(image, menu.actionGeometry(action)), 4.5) << (where + action->text()).toStdString();
        }
        menu.hide();
      } else {
        EXPECT_GT(expectReadableLabels(*window, image, where), 0) << where.toStdString();
      }
    }
  }
  model->cancel();
  QApplication::setPalette(platform);
}

// A download in progress, on the first-run screen and in the workspace's
// header: its message, figures and Cancel stay readable in both appearances.
TEST_F(DictationViewTest, ADownloadInProgressIsReadableInLightAndDark) {
  completeOnboarding();
  makeModel();
  makeView();
  view->resize(900, 620);
  view->show();
  startDownloadThatRunsUntilCancelled({0.2, kestrelvox::DownloadPhase::downloading(1, 4), 251'300'000, 600'000'000});
  ParakeetOnboarding screen("Dictation", false, true, "Downloading and preparing Parakeet\u2026", std::nullopt, {},
                            {});
  screen.offerCancel([] {});
  screen.showDownloadProgress(251.3 / 600, 251'300'000, 600'000'000);
  screen.resize(900, 620);
  screen.show();

  const QPalette platform = QApplication::palette();
  for (const char* appearance : {"dark", "light"}) {
    applyAppearance(appearance);
    QApplication::processEvents();
    for (QWidget* window : {static_cast<QWidget*>(&screen), static_cast<QWidget*>(view.get())}) {
      const QImage image = window->grab().toImage();
      const QString where =
          QStringLiteral("%1 %2: ").arg(appearance, window == &screen ? "first-run screen" : "header");
      EXPECT_GT(expectReadableLabels(*window, image, where), 2) << where.toStdString();
      QPushButton* cancel = window == &screen ? screen.cancelButton() : view->cancelButton();
      ASSERT_TRUE(cancel->isVisibleTo(window));
      const QRect area(cancel->mapTo(window, QPoint(0, 0)), cancel->size());
      EXPECT_GE(paintedContrast(image, area.intersected(image.rect())), 4.5) << where.toStdString() << "Cancel";
    }
  }
  QApplication::setPalette(platform);
  view->cancelButton()->click();
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
}

}  // namespace
}  // namespace talvex::dictation_view_testing
