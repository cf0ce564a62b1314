#include "talvex/dictation/app/history_page.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QApplication>
#include <QHash>
#include <QListWidget>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <algorithm>
#include <memory>

#include "talvex/dictation/app/app_controls.h"
#include "talvex/dictation/app/dictation_page.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/ui/control_focus.h"
#include "talvex/ui/plain_label.h"
#include "talvex/ui/published_binding.h"
#include "talvex/ui/symbol_icon.h"
#include "talvex/ui/text_styles.h"
#include "talvex/ui/theme_colors.h"

namespace talvex {
namespace history_page_detail {

QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

void paintWarning(QLabel* label) {
  QPalette palette = label->palette();
  const QColor warning = AppTheme::warning().resolve(label);
  palette.setColor(QPalette::WindowText, warning);
  label->setPalette(palette);
  // The list's own style would otherwise paint a row's texts in its colours.
  label->setStyleSheet(QStringLiteral("color: %1;").arg(warning.name()));
}

// What a row's item holds besides its text (the first segment, else the
// title): its recording's identifier, its date and whether it is
// recoverable.
constexpr int kDateRole = Qt::UserRole + 1;
constexpr int kRecoverableRole = Qt::UserRole + 2;

// Draws a row: the text in the callout font on at most two lines, ending in
// an ellipsis when cut; the date in the caption font and the secondary
// colour; "Recoverable" in the caption font and the warning colour.
class HistoryRowDelegate final : public QStyledItemDelegate {
 public:
  static constexpr int kHorizontalPadding = 8;
  static constexpr int kVerticalPadding = 5;
  static constexpr int kSpacing = 7;

  explicit HistoryRowDelegate(QListWidget* list) : QStyledItemDelegate(list), list_(list) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int width = textWidth(option);
    const QFontMetrics text(TextStyles::callout());
    const QFontMetrics caption(TextStyles::caption());
    int height = kVerticalPadding + textLines(index.data(Qt::DisplayRole).toString(), width) * text.lineSpacing() +
                 kSpacing + caption.height() + kVerticalPadding;
    if (index.data(kRecoverableRole).toBool()) height += kSpacing + caption.height();
    return {width + 2 * kHorizontalPadding, height};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    background.text.clear();
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, option.widget);

    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const QPalette& palette = option.palette;
    const QColor textColor = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor secondary = selected ? textColor : palette.color(QPalette::PlaceholderText);
    const QRect area = option.rect.adjusted(kHorizontalPadding, kVerticalPadding, -kHorizontalPadding, 0);
    painter->save();

    const QFont textFont = TextStyles::callout();
    const QFontMetrics text(textFont);
    const QString shown = index.data(Qt::DisplayRole).toString();
    const int lines = textLines(shown, area.width());
    painter->setFont(textFont);
    painter->setPen(textColor);
    QTextLayout layout(shown, textFont);
    layout.beginLayout();
    int y = area.top();
    for (int line = 0; line < lines; ++line) {
      QTextLine row = layout.createLine();
      if (!row.isValid()) break;
      row.setLineWidth(area.width());
      const bool last = line == lines - 1;
      const QString part = last ? shown.mid(row.textStart()) : shown.mid(row.textStart(), row.textLength());
      const QString drawn = last ? text.elidedText(part.simplified(), Qt::ElideRight, area.width()) : part;
      painter->drawText(QRect(area.left(), y, area.width(), text.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter,
                        drawn);
      y += text.lineSpacing();
    }
    layout.endLayout();

    const QFontMetrics caption(TextStyles::caption());
    painter->setFont(TextStyles::caption());
    y += kSpacing;
    painter->setPen(secondary);
    painter->drawText(QRect(area.left(), y, area.width(), caption.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      index.data(kDateRole).toString());
    if (index.data(kRecoverableRole).toBool()) {
      y += caption.height() + kSpacing;
      painter->setPen(selected ? textColor : AppTheme::warning().resolve(list_));
      painter->drawText(QRect(area.left(), y, area.width(), caption.height()), Qt::AlignLeft | Qt::AlignVCenter,
                        QStringLiteral("Recoverable"));
    }
    painter->restore();
  }

 private:
  int textWidth(const QStyleOptionViewItem& option) const {
    const int available = list_->viewport()->width() > 0 ? list_->viewport()->width() : option.rect.width();
    return std::max(available - 2 * kHorizontalPadding, 40);
  }

  // One line, or two when the text wraps; never more. Remembered for the
  // width: a layout of the whole list asks for every row.
  int textLines(const QString& text, int width) const {
    if (width != linesWidth_) {
      lines_.clear();
      linesWidth_ = width;
    }
    const auto known = lines_.constFind(text);
    if (known != lines_.constEnd()) return *known;
    const QFontMetrics metrics(TextStyles::callout());
    const QRect needed = metrics.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, text);
    const int lines = needed.height() > metrics.lineSpacing() ? 2 : 1;
    lines_.insert(text, lines);
    return lines;
  }

  QListWidget* list_;
  mutable int linesWidth_ = -1;
  mutable QHash<QString, int> lines_;
};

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

std::vector<const Recording*> filteredHistory(const std::vector<Recording>& history, const QString& search) {
  std::vector<const Recording*> listed;
  listed.reserve(history.size());
  for (const Recording& recording : history) {
    if (historyMatches(recording, search)) listed.push_back(&recording);
  }
  return listed;
}

QString historyRowDate(const Date& date) {
  return fromUtf8(LocalizedDateFormatter(LocalizedDateFormatter::DateStyle::medium).format(date));
}
QString historyDetailDate(const Date& date) {
  return fromUtf8(LocalizedDateFormatter(LocalizedDateFormatter::DateStyle::long_).format(date));
}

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
      syncList();
      refreshDetail(false);
    }
  });
  bindPublished(environment_.search, this, [this](const std::string&) {
    if (!list_) return;
    syncList();
    refreshDetail(false);
  });
  bindPublished(model.selected(), this, [this](const std::optional<kestrelvox::Uuid>&) {
    if (!list_) return;
    showSelection();
    refreshDetail(true);
  });
  bindPublished(model.languageDownload(), this, [this](const std::optional<LanguagePair>&) {
    if (list_) refreshDetail(true);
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
  noMatch_ = nullptr;
  detailScroll_ = nullptr;
  detail_ = nullptr;
  play_ = transcribe_ = translate_ = nullptr;
  rows_.clear();
  detailShown_.reset();
  detailNote_.clear();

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
  // Centred by the space above and below: the texts wrap at the width they
  // are given.
  stack->addStretch(1);

  auto* symbol = plainLabel(emptyState_);
  showSymbol(symbol, "text.bubble", 40);
  symbol->setAlignment(Qt::AlignCenter);
  stack->addWidget(symbol, 0, Qt::AlignHCenter);

  auto* title = plainLabel("Your words, ready when you need them.", emptyState_);
  QFont titleFont = TextStyles::system(22);
  titleFont.setWeight(QFont::Medium);
  title->setFont(titleFont);
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  stack->addWidget(title);

  auto* note = plainLabel("Finished dictations and recoverable audio will appear here.", emptyState_);
  note->setAlignment(Qt::AlignCenter);
  note->setWordWrap(true);
  TextStyles::secondary(note);
  stack->addWidget(note);

  QPushButton* create = decoratedButton("Create your first dictation", emptyState_);
  create->setDefault(true);
  connect(create, &QPushButton::clicked, this, [this] { model_.setSection("Dictation"); });
  stack->addWidget(create, 0, Qt::AlignHCenter);
  stack->addStretch(1);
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
  // Painted rows, not a widget per row: a long history stays quick to show.
  list_->setItemDelegate(new HistoryRowDelegate(list_));
  list_->setResizeMode(QListView::Adjust);
  listColumn->addWidget(list_, 1);
  // Stands in for the list when the search hides every row, so an empty
  // pane is not mistaken for an empty history.
  noMatch_ = plainLabel(QString(), listPane);
  noMatch_->setObjectName("historyNoMatch");
  noMatch_->setWordWrap(true);
  noMatch_->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  noMatch_->setContentsMargins(12, 12, 12, 12);
  TextStyles::secondary(noMatch_);
  noMatch_->hide();
  listColumn->addWidget(noMatch_, 1);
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

  syncList();
  refreshDetail(true);
  paintScrollBars();
}

void HistoryPage::paintScrollBars() {
  if (!list_) return;
  const QColor secondary = palette().color(QPalette::PlaceholderText);
  paintScrollBar(list_->verticalScrollBar(), list_->palette().color(QPalette::Base), secondary);
  paintScrollBar(detailScroll_->verticalScrollBar(), detailScroll_->palette().color(QPalette::Window), secondary);
}

void HistoryPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) paintScrollBars();
}

QString HistoryPage::rowText(int index) const { return list_->item(index)->text(); }
QString HistoryPage::rowDate(int index) const { return list_->item(index)->data(kDateRole).toString(); }
bool HistoryPage::rowRecoverable(int index) const { return list_->item(index)->data(kRecoverableRole).toBool(); }

void HistoryPage::fillItem(QListWidgetItem* item, const Row& row) {
  item->setData(kIdRole, fromUtf8(row.id.toString()));
  item->setText(row.text);
  item->setData(kDateRole, fromUtf8(rowDates_.format(row.createdAt)));
  item->setData(kRecoverableRole, row.recoverable);
  item->setToolTip(row.text);
}

void HistoryPage::insertRow(int index, Row row) {
  auto* item = new QListWidgetItem;
  fillItem(item, row);
  list_->insertItem(index, item);
  rows_.insert(rows_.begin() + index, std::move(row));
}

void HistoryPage::removeRow(int index) {
  delete list_->takeItem(index);
  rows_.erase(rows_.begin() + index);
}

void HistoryPage::syncList() {
  const QSignalBlocker blocker(list_);
  std::vector<Row> wanted;
  for (const Recording* recording : filteredHistory(model_.history().get(), fromUtf8(environment_.search.get()))) {
    const std::string& shown = recording->segments.empty() ? recording->title : recording->segments.front().text;
    wanted.push_back(Row{recording->id, fromUtf8(shown), recording->createdAt, recording->state == "interrupted"});
  }
  // Rows that left, from the back so the indices ahead stay right; when most
  // of them leave (a search), the list is simply filled again.
  std::vector<kestrelvox::Uuid> wantedIds;
  wantedIds.reserve(wanted.size());
  for (const Row& row : wanted) wantedIds.push_back(row.id);
  std::sort(wantedIds.begin(), wantedIds.end());
  const auto stays = [&](const Row& row) { return std::binary_search(wantedIds.begin(), wantedIds.end(), row.id); };
  if (static_cast<std::size_t>(std::count_if(rows_.begin(), rows_.end(), stays)) * 2 < rows_.size()) {
    list_->clear();
    rows_.clear();
  }
  for (int index = static_cast<int>(rows_.size()) - 1; index >= 0; --index) {
    if (!stays(rows_[static_cast<std::size_t>(index)])) removeRow(index);
  }
  for (std::size_t index = 0; index < wanted.size(); ++index) {
    const int at = static_cast<int>(index);
    if (index < rows_.size() && rows_[index].id == wanted[index].id) {
      // Changed in place: only its item is told.
      if (!(rows_[index] == wanted[index])) {
        fillItem(list_->item(at), wanted[index]);
        rows_[index] = wanted[index];
      }
      continue;
    } else {
      // New here, or moved from further down.
      const auto later = std::find_if(rows_.begin() + static_cast<std::ptrdiff_t>(index), rows_.end(),
                                      [&](const Row& row) { return row.id == wanted[index].id; });
      if (later != rows_.end()) removeRow(static_cast<int>(later - rows_.begin()));
    }
    insertRow(at, wanted[index]);
  }
  const QString search = fromUtf8(environment_.search.get());
  const bool nothingMatches = rows_.empty() && !search.isEmpty();
  noMatch_->setText(nothingMatches ? QStringLiteral("No dictations match \u201C%1\u201D.").arg(search) : QString());
  noMatch_->setVisible(nothingMatches);
  list_->setVisible(!nothingMatches);
  showSelection();
}

std::optional<Recording> HistoryPage::listedCurrent() const {
  std::optional<Recording> current = model_.current();
  if (current && std::none_of(rows_.begin(), rows_.end(), [&](const Row& row) { return row.id == current->id; })) {
    return std::nullopt;
  }
  return current;
}

QString HistoryPage::detailNote() const {
  if (rows_.empty() && !environment_.search.get().empty()) return QStringLiteral("Clear the search to see every dictation.");
  if (model_.selected().get()) return QStringLiteral("Choose a dictation from the list.");
  return QStringLiteral("Your dictations will appear here.");
}

void HistoryPage::showSelection() {
  const QSignalBlocker blocker(list_);
  const std::optional<kestrelvox::Uuid>& selected = model_.selected().get();
  const auto found = selected ? std::find_if(rows_.begin(), rows_.end(), [&](const Row& row) { return row.id == *selected; })
                              : rows_.end();
  if (found != rows_.end()) {
    list_->setCurrentRow(static_cast<int>(found - rows_.begin()));
    return;
  }
  // The selected recording may be hidden by the search: it stays selected
  // in the model, so clearing the search brings it back.
  list_->clearSelection();
}

void HistoryPage::refreshDetail(bool force) {
  if (!force && listedCurrent() == detailShown_ && (detailShown_ || detailNote() == detailNote_)) return;
  rebuildDetail();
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

  // Only a recording the list shows: a detail the search hides would
  // contradict the list beside it.
  detailShown_ = listedCurrent();
  detailNote_ = detailShown_ ? QString() : detailNote();
  detail_ = new QWidget;
  detail_->setObjectName("historyDetail");
  auto* rows = new QVBoxLayout(detail_);
  const std::optional<Recording>& current = detailShown_;
  if (!current) {
    rows->setContentsMargins(30, 30, 30, 30);
    auto* none = plainLabel(detailNote_, detail_);
    none->setObjectName("detailNone");
    TextStyles::secondary(none);
    rows->addWidget(none, 0, Qt::AlignTop | Qt::AlignLeft);
    rows->addStretch(1);
    detailScroll_->setWidget(detail_);
    return;
  }

  const Recording recording = *current;
  rows->setSpacing(18);
  rows->setContentsMargins(24, 24, 24, 24);

  auto* date = plainLabel(fromUtf8(detailDates_.format(recording.createdAt)), detail_);
  date->setObjectName("detailDate");
  date->setFont(TextStyles::headline());
  rows->addWidget(date);

  const bool reasonGiven = addResult(rows, model_, recording);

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
    // Without a file manager the click would otherwise do nothing at all.
    if (environment_.openFolder && !environment_.openFolder(folder)) {
      model_.setError("No file manager could open the recording's folder. It is " + folder.toLocalFile().toStdString());
    }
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

  // What the result view has not said of the failure already: all of it, or
  // the technical detail after its reason.
  const std::string failureText = reasonGiven ? failureDetail(recording) : recording.failure.value_or("");
  if (!failureText.empty()) {
    auto* failure = plainLabel(fromUtf8(failureText), detail_);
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
  keepToTop(rows);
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
