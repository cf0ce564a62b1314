#include "talvex/dictation/app/history_page.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QBoxLayout>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSplitter>
#include <memory>

#include "talvex/dictation/app/dictation_page.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/ui/control_focus.h"
#include "talvex/ui/published_binding.h"
#include "talvex/ui/symbol_icon.h"
#include "talvex/ui/text_styles.h"
#include "talvex/ui/theme_colors.h"

namespace talvex {
namespace history_page_detail {

QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

QPushButton* decoratedButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  talvexControlFocus(button, AppTheme::controlAccent().resolve(button), 5);
  return button;
}

void paintWarning(QLabel* label) {
  QPalette palette = label->palette();
  const QColor warning = AppTheme::warning().resolve(label);
  palette.setColor(QPalette::WindowText, warning);
  label->setPalette(palette);
  // The list's own style would otherwise paint a row's texts in its colours.
  label->setStyleSheet(QStringLiteral("color: %1;").arg(warning.name()));
}

QString formatted(const Date& date, icu::DateFormat::EStyle dateStyle) {
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateTimeInstance(dateStyle, icu::DateFormat::kShort, icu::Locale()));
  if (!format) return {};
  const double millis =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
  icu::UnicodeString text;
  UErrorCode status = U_ZERO_ERROR;
  format->format(millis, text, status);
  if (U_FAILURE(status)) return {};
  std::string utf8;
  text.toUTF8String(utf8);
  return fromUtf8(utf8);
}

// Selection in the list is written to the model; a list filled by the page
// itself must not write it, so the page fills it with signals blocked.
constexpr int kIdRole = Qt::UserRole;

}  // namespace history_page_detail

using namespace history_page_detail;

bool historyMatches(const Recording& recording, const QString& search) {
  if (search.isEmpty()) return true;
  return fromUtf8(recording.transcript()).contains(search, Qt::CaseInsensitive) ||
         fromUtf8(recording.title).contains(search, Qt::CaseInsensitive);
}

std::vector<Recording> filteredHistory(const std::vector<Recording>& history, const QString& search) {
  std::vector<Recording> listed;
  for (const Recording& recording : history) {
    if (historyMatches(recording, search)) listed.push_back(recording);
  }
  return listed;
}

QString historyRowDate(const Date& date) { return formatted(date, icu::DateFormat::kMedium); }
QString historyDetailDate(const Date& date) { return formatted(date, icu::DateFormat::kLong); }

HistoryPage::HistoryPage(DictationModel& model, HistoryPageEnvironment environment, QWidget* parent)
    : QWidget(parent), model_(model), environment_(std::move(environment)) {
  setObjectName("historyPage");
  frame_ = new QVBoxLayout(this);
  frame_->setContentsMargins(0, 0, 0, 0);

  // Binding calls each observer once at once; the content is built after.
  bindPublished(model.history(), this, [this](const std::vector<Recording>&) {
    if (!wasEmpty_) return;
    if (*wasEmpty_ != model_.history().get().empty()) {
      rebuild();
    } else if (list_) {
      fillList();
      rebuildDetail();
    }
  });
  bindPublished(environment_.search, this, [this](const std::string&) {
    if (list_) fillList();
  });
  bindPublished(model.selected(), this, [this](const std::optional<kestrelvox::Uuid>&) {
    if (!list_) return;
    showSelection();
    rebuildDetail();
  });
  bindPublished(model.languageDownload(), this, [this](const std::optional<LanguagePair>&) {
    if (list_) rebuildDetail();
  });
  const auto controls = [this](const auto&) { refreshControls(); };
  bindPublished(model.playing(), this, controls);
  bindPublished(model.lifecycle(), this, controls);
  bindPublished(model.loadingHistory(), this, controls);
  bindPublished(model.target(), this, controls);
  rebuild();
}

void HistoryPage::rebuild() {
  if (content_) {
    // A button of the old content may be running the change that led here.
    content_->hide();
    frame_->removeWidget(content_);
    content_->deleteLater();
  }
  content_ = nullptr;
  emptyState_ = nullptr;
  splitter_ = nullptr;
  searchField_ = nullptr;
  list_ = nullptr;
  detailScroll_ = nullptr;
  detail_ = nullptr;
  play_ = transcribe_ = translate_ = nullptr;

  wasEmpty_ = model_.history().get().empty();
  if (*wasEmpty_) {
    buildEmptyState();
  } else {
    buildSplitView();
  }
  frame_->addWidget(content_);
  content_->show();
}

void HistoryPage::buildEmptyState() {
  content_ = emptyState_ = new QWidget(this);
  emptyState_->setObjectName("historyEmptyState");
  auto* stack = new QVBoxLayout(emptyState_);
  stack->setSpacing(18);
  stack->setContentsMargins(30, 30, 30, 30);
  stack->setAlignment(Qt::AlignCenter);

  auto* symbol = new QLabel(emptyState_);
  symbol->setPixmap(symbolIcon("text.bubble").pixmap(40, 40));
  symbol->setProperty("symbol", "text.bubble");
  symbol->setAlignment(Qt::AlignCenter);
  stack->addWidget(symbol, 0, Qt::AlignHCenter);

  auto* title = new QLabel("Your words, ready when you need them.", emptyState_);
  QFont titleFont = TextStyles::system(22);
  titleFont.setWeight(QFont::Medium);
  title->setFont(titleFont);
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  stack->addWidget(title);

  auto* note = new QLabel("Finished dictations and recoverable audio will appear here.", emptyState_);
  note->setAlignment(Qt::AlignCenter);
  note->setWordWrap(true);
  TextStyles::secondary(note);
  stack->addWidget(note);

  QPushButton* create = decoratedButton("Create your first dictation", emptyState_);
  create->setDefault(true);
  connect(create, &QPushButton::clicked, this, [this] { model_.setSection("Dictation"); });
  stack->addWidget(create, 0, Qt::AlignHCenter);
}

void HistoryPage::buildSplitView() {
  content_ = splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setChildrenCollapsible(false);

  auto* listPane = new QWidget(splitter_);
  listPane->setMinimumWidth(200);
  listPane->setMaximumWidth(270);
  auto* listColumn = new QVBoxLayout(listPane);
  listColumn->setContentsMargins(0, 0, 0, 0);
  listColumn->setSpacing(0);

  auto* searchRow = new QWidget(listPane);
  auto* searchLayout = new QVBoxLayout(searchRow);
  searchLayout->setContentsMargins(12, 12, 12, 12);
  searchField_ = new QLineEdit(searchRow);
  searchField_->setPlaceholderText("Search dictations");
  searchField_->setText(fromUtf8(environment_.search.get()));
  searchLayout->addWidget(searchField_);
  listColumn->addWidget(searchRow);
  connect(searchField_, &QLineEdit::textChanged, this,
          [this](const QString& text) { environment_.search.set(text.toStdString()); });

  list_ = new QListWidget(listPane);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  listColumn->addWidget(list_, 1);
  connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
    const QList<QListWidgetItem*> chosen = list_->selectedItems();
    if (chosen.isEmpty()) return;
    model_.setSelected(kestrelvox::Uuid::parse(chosen.front()->data(kIdRole).toString().toStdString()));
  });

  detailScroll_ = new QScrollArea(splitter_);
  detailScroll_->setMinimumWidth(300);
  detailScroll_->setWidgetResizable(true);
  detailScroll_->setFrameShape(QFrame::NoFrame);
  detailScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  splitter_->addWidget(listPane);
  splitter_->addWidget(detailScroll_);
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({220, 600});

  fillList();
  rebuildDetail();
}

QWidget* HistoryPage::makeRow(const Recording& recording) {
  auto* row = new QWidget;
  auto* stack = new QVBoxLayout(row);
  stack->setSpacing(7);
  stack->setContentsMargins(8, 5, 8, 5);

  const std::string& shown = recording.segments.empty() ? recording.title : recording.segments.front().text;
  auto* text = new QLabel(fromUtf8(shown), row);
  text->setObjectName("rowText");
  text->setFont(TextStyles::callout());
  text->setWordWrap(true);
  // Two lines at most; the rest is cut.
  text->setMaximumHeight(2 * QFontMetrics(text->font()).lineSpacing());
  stack->addWidget(text);

  auto* date = new QLabel(historyRowDate(recording.createdAt), row);
  date->setObjectName("rowDate");
  date->setFont(TextStyles::caption());
  TextStyles::secondary(date);
  stack->addWidget(date);

  if (recording.state == "interrupted") {
    auto* mark = new QLabel("Recoverable", row);
    mark->setObjectName("rowRecoverable");
    mark->setFont(TextStyles::caption());
    paintWarning(mark);
    stack->addWidget(mark);
  }
  return row;
}

void HistoryPage::fillList() {
  const QSignalBlocker blocker(list_);
  list_->clear();
  for (const Recording& recording : filteredHistory(model_.history().get(), fromUtf8(environment_.search.get()))) {
    auto* item = new QListWidgetItem(list_);
    item->setData(kIdRole, fromUtf8(recording.id.toString()));
    QWidget* row = makeRow(recording);
    item->setSizeHint(row->sizeHint());
    list_->setItemWidget(item, row);
  }
  showSelection();
}

void HistoryPage::showSelection() {
  const QSignalBlocker blocker(list_);
  const std::optional<kestrelvox::Uuid>& selected = model_.selected().get();
  const QString id = selected ? fromUtf8(selected->toString()) : QString();
  for (int index = 0; index < list_->count(); ++index) {
    QListWidgetItem* item = list_->item(index);
    if (selected && item->data(kIdRole).toString() == id) {
      list_->setCurrentItem(item);
      return;
    }
  }
  // The selected recording may be hidden by the search: it stays selected
  // in the model and in the detail pane.
  list_->clearSelection();
}

void HistoryPage::rebuildDetail() {
  if (!detailScroll_) return;
  if (detail_) {
    // A control of the old detail may be running the change that led here.
    QWidget* old = detailScroll_->takeWidget();
    old->hide();
    old->deleteLater();
  }
  play_ = transcribe_ = translate_ = nullptr;

  detail_ = new QWidget;
  detail_->setObjectName("historyDetail");
  auto* rows = new QVBoxLayout(detail_);
  const std::optional<Recording> current = model_.current();
  if (!current) {
    rows->setContentsMargins(30, 30, 30, 30);
    auto* none = new QLabel("Your dictations will appear here.", detail_);
    TextStyles::secondary(none);
    rows->addWidget(none, 0, Qt::AlignTop | Qt::AlignLeft);
    rows->addStretch(1);
    detailScroll_->setWidget(detail_);
    return;
  }

  const Recording recording = *current;
  rows->setSpacing(18);
  rows->setContentsMargins(24, 24, 24, 24);
  rows->setAlignment(Qt::AlignTop | Qt::AlignLeft);

  auto* date = new QLabel(historyDetailDate(recording.createdAt), detail_);
  date->setObjectName("detailDate");
  date->setFont(TextStyles::headline());
  rows->addWidget(date);

  addResult(rows, model_, recording);

  auto* line = new QFrame(detail_);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  rows->addWidget(line);

  auto* playRow = new QHBoxLayout;
  play_ = decoratedButton("Play audio", detail_);
  connect(play_, &QPushButton::clicked, this, [this, recording] { model_.play(recording); });
  playRow->addWidget(play_, 0, Qt::AlignVCenter);
  QPushButton* files = decoratedButton("Files", detail_);
  // Built from the library's root, whether the folder exists or not.
  const QUrl folder =
      QUrl::fromLocalFile(QString::fromStdString((model_.library().root() / recording.id.toString()).string()));
  connect(files, &QPushButton::clicked, this, [this, folder] {
    if (environment_.openFolder) environment_.openFolder(folder);
  });
  playRow->addWidget(files, 0, Qt::AlignVCenter);
  playRow->addStretch(1);
  rows->addLayout(playRow);

  transcribe_ = decoratedButton("Transcribe original", detail_);
  connect(transcribe_, &QPushButton::clicked, this, [this, recording] { model_.retry(recording, false); });
  rows->addWidget(transcribe_, 0, Qt::AlignLeft);

  rows->addLayout(outputPickerRow(model_, detail_));

  translate_ = decoratedButton("Translate audio", detail_);
  connect(translate_, &QPushButton::clicked, this, [this, recording] { model_.retry(recording, true); });
  rows->addWidget(translate_, 0, Qt::AlignLeft);

  if (recording.failure) {
    auto* failure = new QLabel(fromUtf8(*recording.failure), detail_);
    failure->setObjectName("detailFailure");
    failure->setFont(TextStyles::callout());
    failure->setWordWrap(true);
    paintWarning(failure);
    rows->addWidget(failure);
  }

  if (const std::optional<LanguagePair> pair = model_.languageDownload().get()) {
    QPushButton* languages = decoratedButton("Set up languages", detail_);
    connect(languages, &QPushButton::clicked, this, [this, pair = *pair] {
      if (environment_.openLanguagePreparation) environment_.openLanguagePreparation(pair);
    });
    rows->addWidget(languages, 0, Qt::AlignLeft);
  }
  detailScroll_->setWidget(detail_);
  refreshControls();
}

void HistoryPage::refreshControls() {
  const bool idle = model_.idle();
  if (play_) {
    play_->setText(model_.playing().get() ? "Stop audio" : "Play audio");
    play_->setEnabled(idle);
  }
  if (transcribe_) transcribe_->setEnabled(idle);
  if (translate_) translate_->setEnabled(idle && model_.target().get() != "original");
}

}  // namespace talvex
