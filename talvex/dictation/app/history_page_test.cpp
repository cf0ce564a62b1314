#include "talvex/dictation/app/history_page.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <QComboBox>
#include <QLabel>
#include <QScrollArea>
#include <QLineEdit>
#include <QListWidget>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QStyleOptionViewItem>
#include <QPushButton>
#include <QSplitter>
#include <fstream>
#include <semaphore>

#include "talvex/dictation/app/dictation_view.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/ui/control_focus.h"
#include "test_support/dictation/dictation_model_fixture.h"

namespace talvex::history_page_testing {
namespace {

using namespace talvex::dictation_testing;

QPushButton* buttonWithText(const QWidget* root, const QString& text) {
  for (QPushButton* button : root->findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

QString labelText(const QWidget* root, const char* name) {
  const auto* label = root->findChild<QLabel*>(name);
  return label ? label->text() : QString();
}

// A paint device that keeps the texts drawn on it, in order.
class DrawnTexts final : public QPaintDevice {
 public:
  QStringList texts;
  QPaintEngine* paintEngine() const override { return &engine_; }

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth:
      case PdmHeight:
        return 2000;
      case PdmDepth:
        return 32;
      case PdmDevicePixelRatio:
        return 1;
      case PdmDevicePixelRatioScaled:
        return static_cast<int>(devicePixelRatioFScale());
      case PdmWidthMM:
      case PdmHeightMM:
        return 530;
      default:
        return 96;  // the resolutions
    }
  }

 private:
  class Engine final : public QPaintEngine {
   public:
    explicit Engine(QStringList& texts) : texts_(texts) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawTextItem(const QPointF&, const QTextItem& item) override { texts_ << item.text(); }
    Type type() const override { return User; }

   private:
    QStringList& texts_;
  };
  mutable Engine engine_{texts};
};

class HistoryPageTest : public DictationModelFixture {
 protected:
  ~HistoryPageTest() override {
    page.reset();
    view.reset();
    if (model && model->phase() != DictationPhase::idle) {
      model->cancel();
      captureAccess->grant(false);
      runUntil([&] { return model->phase() == DictationPhase::idle; });
    }
  }

  void makePage() {
    page = std::make_unique<HistoryPage>(
        *model, HistoryPageEnvironment{search, [this](const LanguagePair& pair) { sheets.push_back(pair); },
                                       [this](const QUrl& url) {
                                         folders.push_back(url);
                                         return folderOpens;
                                       }});
  }
  // A saved recording with an audio file, so it can be played and processed.
  Recording withAudio(std::vector<std::string> texts, Date createdAt) {
    Recording recording = saved(std::move(texts), createdAt);
    std::ofstream(Library(libraryRoot()).folder(recording.id) / "microphone.caf") << "audio";
    return recording;
  }
  // The rows of the list, as their first lines.
  std::vector<QString> rows() const {
    std::vector<QString> texts;
    for (int index = 0; index < page->list()->count(); ++index) texts.push_back(page->rowText(index));
    return texts;
  }
  QListWidgetItem* row(int index) const { return page->list()->item(index); }
  // The texts the list's delegate draws for a row.
  QStringList drawnRow(int index) const {
    QListWidget* list = page->list();
    const QModelIndex item = list->model()->index(index, 0);
    QStyleOptionViewItem option;
    option.initFrom(list);
    option.widget = list;
    option.rect = QRect(QPoint(0, 0), list->itemDelegate()->sizeHint(option, item));
    DrawnTexts drawn;
    QPainter painter(&drawn);
    list->itemDelegate()->paint(&painter, option, item);
    return drawn.texts;
  }
  QPushButton* detailButton(const QString& text) const { return buttonWithText(page->detail(), text); }

  Published<std::string> search{std::string()};
  std::vector<LanguagePair> sheets;
  std::vector<QUrl> folders;
  bool folderOpens = true;
  std::unique_ptr<HistoryPage> page;
  std::unique_ptr<DictationView> view;
};

TEST_F(HistoryPageTest, AnEmptyLibraryInvitesTheFirstDictation) {
  makeModel();
  model->setSection("History");
  makePage();
  ASSERT_NE(page->emptyState(), nullptr);
  EXPECT_EQ(page->splitter(), nullptr);
  EXPECT_EQ(page->findChild<QLineEdit*>(), nullptr) << "no search field";
  buttonWithText(page.get(), "Create your first dictation")->click();
  EXPECT_EQ(model->section().get(), "Dictation");
}

TEST_F(HistoryPageTest, TheSearchNarrowsTheListAndTheDetailButNeverTheSelection) {
  const Date now = recordDateNow();
  const Recording alpha = saved({"Meeting notes about Zebras", "second part"}, now);
  Recording titled{.title = "Groceries for Friday", .createdAt = now - std::chrono::minutes(1)};
  titled.state = "done";
  Library(libraryRoot()).save(titled);
  makeModel();
  makePage();
  ASSERT_NE(page->splitter(), nullptr);
  EXPECT_EQ(page->searchField()->placeholderText(), "Search dictations");
  EXPECT_EQ(rows(), (std::vector<QString>{"Meeting notes about Zebras", "Groceries for Friday"}))
      << "the first segment, else the title";

  page->list()->setCurrentRow(0);
  ASSERT_EQ(model->selected().get(), alpha.id);
  EXPECT_EQ(labelText(page->detail(), "detailDate"), historyDetailDate(alpha.createdAt));

  // Nothing matches: the list says so, and the detail no longer shows the
  // hidden recording, which stays selected in the model.
  EXPECT_TRUE(page->noMatch()->isHidden());
  page->searchField()->setText("zzz");
  EXPECT_EQ(search.get(), "zzz");
  EXPECT_EQ(page->list()->count(), 0);
  EXPECT_TRUE(page->list()->isHidden());
  EXPECT_FALSE(page->noMatch()->isHidden());
  EXPECT_EQ(page->noMatch()->text(), QString::fromUtf8("No dictations match \u201Czzz\u201D."));
  EXPECT_EQ(model->selected().get(), alpha.id);
  EXPECT_EQ(labelText(page->detail(), "detailDate"), QString());
  EXPECT_EQ(labelText(page->detail(), "detailNone"), "Clear the search to see every dictation.");

  // A word of the transcript only, in another letter case; then the title.
  page->searchField()->setText("zEBRA");
  EXPECT_EQ(rows(), std::vector<QString>{"Meeting notes about Zebras"});
  EXPECT_TRUE(page->list()->item(0)->isSelected());
  EXPECT_FALSE(page->list()->isHidden());
  EXPECT_TRUE(page->noMatch()->isHidden());
  EXPECT_EQ(labelText(page->detail(), "detailDate"), historyDetailDate(alpha.createdAt));
  page->searchField()->setText("FRIDAY");
  EXPECT_EQ(rows(), std::vector<QString>{"Groceries for Friday"});
  EXPECT_FALSE(page->list()->item(0)->isSelected());
  EXPECT_EQ(labelText(page->detail(), "detailDate"), QString()) << "the selection is hidden";
  EXPECT_EQ(labelText(page->detail(), "detailNone"), "Choose a dictation from the list.");
  // Choosing the listed one moves the detail to it.
  page->list()->setCurrentRow(0);
  EXPECT_EQ(model->selected().get(), titled.id);
  EXPECT_EQ(labelText(page->detail(), "detailDate"), historyDetailDate(titled.createdAt));
  page->searchField()->clear();
  EXPECT_EQ(page->list()->count(), 2);
  EXPECT_EQ(labelText(page->detail(), "detailDate"), historyDetailDate(titled.createdAt));

  EXPECT_FALSE(historyMatches(alpha, "notes  about"));
  EXPECT_TRUE(historyMatches(alpha, "SECOND"));
  EXPECT_TRUE(historyMatches(alpha, ""));
}

TEST_F(HistoryPageTest, RecoverableGoesAwayAfterASuccessfulTranscription) {
  const Recording lost = withAudio({}, recordDateNow());
  makeModel();
  makePage();
  ASSERT_EQ(page->list()->count(), 1);
  EXPECT_EQ(page->rowText(0), "Saved") << "no segments: the title";
  EXPECT_TRUE(page->rowRecoverable(0));
  EXPECT_EQ(page->rowDate(0), historyRowDate(lost.createdAt));
  EXPECT_FALSE(page->rowDate(0).isEmpty());

  page->list()->setCurrentRow(0);
  fakeTranscriber().onTranscribe = [](const fs::path&, std::stop_token) {
    return std::vector<TranscriptSegment>{TranscriptSegment{.text = "found again"}};
  };
  detailButton("Transcribe original")->click();
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
  ASSERT_EQ(page->list()->count(), 1);
  EXPECT_EQ(page->rowText(0), "found again");
  EXPECT_FALSE(page->rowRecoverable(0));
  EXPECT_TRUE(page->list()->item(0)->isSelected());
}

TEST_F(HistoryPageTest, DetailControlsFollowTheTargetAndTheDictation) {
  fakeTextProcessor().offered = {{"pt", "Portuguese"}, {"es", "Spanish"}};
  const Recording recording = withAudio({"hello"}, recordDateNow());
  makeModel();
  ASSERT_TRUE(runUntil([&] { return model->languages().get().size() == 2; }));
  model->setSelected(recording.id);
  makePage();
  QPushButton* translate = detailButton("Translate audio");
  ASSERT_NE(translate, nullptr);
  EXPECT_FALSE(translate->isEnabled()) << "no target chosen";
  EXPECT_TRUE(detailButton("Transcribe original")->isEnabled());
  auto* picker = page->detail()->findChild<QComboBox*>();
  ASSERT_NE(picker, nullptr);
  picker->setCurrentIndex(2);
  EXPECT_EQ(model->target().get(), "es");
  translate = detailButton("Translate audio");
  EXPECT_TRUE(translate->isEnabled());

  for (QWidget* control : page->findChildren<QWidget*>()) {
    if (qobject_cast<QAbstractButton*>(control) || qobject_cast<QComboBox*>(control)) {
      EXPECT_TRUE(hasTalvexControlFocus(control)) << control->metaObject()->className();
    }
  }

  // Missing languages open their sheet from here too.
  model->setLanguageDownload(LanguagePair{"en", "es"});
  detailButton("Set up languages")->click();
  EXPECT_EQ(sheets, std::vector<LanguagePair>{(LanguagePair{"en", "es"})});

  // During a dictation only "Files" stays usable.
  captureAccess->answer = std::nullopt;
  model->button(false);
  executor.runUntilIdle();
  ASSERT_EQ(model->phase(), DictationPhase::preparing);
  EXPECT_FALSE(detailButton("Translate audio")->isEnabled());
  EXPECT_FALSE(detailButton("Transcribe original")->isEnabled());
  EXPECT_FALSE(detailButton("Play audio")->isEnabled());
  EXPECT_FALSE(page->detail()->findChild<QComboBox*>()->isEnabled());
  QPushButton* files = detailButton("Files");
  ASSERT_TRUE(files->isEnabled());
  files->click();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0], QUrl::fromLocalFile(QString::fromStdString(
                            (libraryRoot() / recording.id.toString()).string())));
  EXPECT_FALSE(model->error().get());

  // No file manager opens it: the click says so and where the folder is.
  folderOpens = false;
  files->click();
  ASSERT_TRUE(model->error().get());
  EXPECT_NE(model->error().get()->find((libraryRoot() / recording.id.toString()).string()), std::string::npos);
}

TEST_F(HistoryPageTest, ThePlayButtonFollowsTheSelection) {
  const Recording first = withAudio({"first"}, recordDateNow());
  const Recording second = withAudio({"second"}, recordDateNow() - std::chrono::minutes(1));
  Recording failed = withAudio({"third"}, recordDateNow() - std::chrono::minutes(2));
  failed.failure = "No speech recognized.";
  Library(libraryRoot()).save(failed);
  makeModel();
  model->setSection("History");
  defaults.setBool(DictationView::kOnboardingCompleteKey, true);
  DictationViewServices services(executor);
  services.defaults = &defaults;
  view = std::make_unique<DictationView>(*model, std::move(services));
  auto* scroll = dynamic_cast<QScrollArea*>(view->page());
  ASSERT_NE(scroll, nullptr);
  auto* history = dynamic_cast<HistoryPage*>(scroll->widget());
  ASSERT_NE(history, nullptr);
  ASSERT_EQ(model->selected().get(), first.id) << "the newest, chosen by the model at start";
  EXPECT_TRUE(history->list()->item(0)->isSelected());
  model->setSelected(std::nullopt);
  EXPECT_EQ(history->detail()->findChild<QLabel*>()->text(), "Your dictations will appear here.");

  history->list()->setCurrentRow(0);
  ASSERT_EQ(model->selected().get(), first.id);
  buttonWithText(history->detail(), "Play audio")->click();
  ASSERT_TRUE(model->playing().get());
  EXPECT_NE(buttonWithText(history->detail(), "Stop audio"), nullptr);

  history->list()->setCurrentRow(1);
  EXPECT_EQ(model->selected().get(), second.id);
  EXPECT_FALSE(model->playing().get());
  EXPECT_NE(buttonWithText(history->detail(), "Play audio"), nullptr);
  EXPECT_EQ(labelText(history->detail(), "detailFailure"), "");

  history->list()->setCurrentRow(2);
  EXPECT_EQ(labelText(history->detail(), "detailFailure"), "No speech recognized.");
}

TEST_F(HistoryPageTest, AHistoryChangeTouchesOnlyTheRowsItChanged) {
  const Date now = recordDateNow();
  const Recording older = withAudio({}, now - std::chrono::minutes(2));
  const Recording kept = saved({"kept as it was"}, now - std::chrono::minutes(1));
  makeModel();
  makePage();
  ASSERT_EQ(rows(), (std::vector<QString>{"kept as it was", "Saved"}));
  QListWidgetItem* keptRow = row(0);

  // The older one is transcribed again: its row changes, the other stays.
  // Its title is far longer than the row's two lines: the second ends in an
  // ellipsis.
  const QString found = QStringLiteral("found again ") + QString("and again ").repeated(40).trimmed();
  fakeTranscriber().onTranscribe = [&](const fs::path&, std::stop_token) {
    return std::vector<TranscriptSegment>{TranscriptSegment{.text = found.toStdString()}};
  };
  model->retry(older, false);
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
  EXPECT_EQ(rows(), (std::vector<QString>{"kept as it was", found}));
  EXPECT_EQ(row(0), keptRow);
  const QStringList drawn = drawnRow(1);
  ASSERT_GE(drawn.size(), 3) << "two lines and the date";
  EXPECT_TRUE(drawn[0].startsWith("found again"));
  EXPECT_TRUE(drawn[1].endsWith(u'\u2026')) << drawn[1].toStdString();
  EXPECT_FALSE(drawnRow(0)[0].endsWith(u'\u2026')) << "a short title is drawn whole";

  // A new dictation comes first; the rows below it are the same widgets.
  model->button(false);
  executor.runUntilIdle();
  model->button(false);
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
  ASSERT_EQ(page->list()->count(), 3);
  EXPECT_EQ(rows()[1], "kept as it was");
  EXPECT_EQ(row(1), keptRow);
  EXPECT_EQ(model->selected().get(), model->history().get().front().id);
  EXPECT_TRUE(page->list()->item(0)->isSelected());
}

TEST(HistoryDates, RowsUseTheMediumDateAndTheDetailTheLongDate) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale saved = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("en_US"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  // 2026-01-15 12:00 UTC: the same day in every time zone's date.
  const Date date = std::chrono::system_clock::from_time_t(1768478400);
  const QString row = historyRowDate(date);
  const QString detail = historyDetailDate(date);
  icu::Locale::setDefault(saved, status);
  EXPECT_TRUE(row.startsWith("Jan 1")) << row.toStdString();
  EXPECT_TRUE(detail.startsWith("January 1")) << detail.toStdString();
  EXPECT_TRUE(row.contains("2026"));
}

}  // namespace
}  // namespace talvex::history_page_testing
