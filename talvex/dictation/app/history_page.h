#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "talvex/core/date_text.h"
#include "talvex/core/published.h"
#include "talvex/core/recording.h"
#include "talvex/core/text_processing_error.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QScrollArea;
class QSplitter;
class QVBoxLayout;

namespace talvex {

class DictationModel;

// Whether `recording` is listed for `search`: an empty search lists
// everything; otherwise the transcript or the title contains it, ignoring
// letter case.
bool historyMatches(const Recording& recording, const QString& search);
// The recordings of `history` that `search` lists, in their order.
std::vector<const Recording*> filteredHistory(const std::vector<Recording>& history, const QString& search);

// How the history shows a recording's creation time in the user's locale:
// the list with the medium date, the detail pane with the long date, both
// with the short time.
QString historyRowDate(const Date& date);
QString historyDetailDate(const Date& date);

// What the history page needs of the window around it.
struct HistoryPageEnvironment {
  // The window's search text, read and written by the search field.
  Published<std::string>& search;
  // Presents the language preparation sheet for a pair.
  std::function<void(const LanguagePair&)> openLanguagePreparation;
  // Shows a folder in the file manager; false when nothing could open it.
  std::function<bool(const QUrl&)> openFolder;
};

// Every saved dictation, newest first, with a search field, and the selected
// one in a detail pane with its result, playback, its folder and the two
// ways of processing its audio again. With no recording at all, an
// invitation to dictate instead. The list is the model's history and the
// selection the model's; the page keeps no state of its own beyond what it
// shows. A change of the history touches only the rows it changed, so a
// long history stays quick to update.
class HistoryPage : public QWidget {
 public:
  HistoryPage(DictationModel& model, HistoryPageEnvironment environment, QWidget* parent = nullptr);

  // What row `index` of the list shows: its text, its date and whether it
  // is marked recoverable.
  QString rowText(int index) const;
  QString rowDate(int index) const;
  bool rowRecoverable(int index) const;

  // Null in the empty state.
  QSplitter* splitter() const { return splitter_; }
  QLineEdit* searchField() const { return searchField_; }
  QListWidget* list() const { return list_; }
  // Shown in place of the list when the search matches nothing.
  QLabel* noMatch() const { return noMatch_; }
  // The detail pane's current content.
  QWidget* detail() const { return detail_; }
  // Null in the empty state.
  QWidget* emptyState() const { return emptyState_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  // The list's and the detail's scroll bars, in the colours of the moment.
  void paintScrollBars();
  void buildEmptyState();
  void buildSplitView();
  // What one row shows.
  struct Row {
    kestrelvox::Uuid id;
    QString text;
    Date createdAt;
    bool recoverable = false;
    bool operator==(const Row&) const = default;
  };

  // Brings the list in line with the history and the search, changing only
  // the rows that differ.
  void syncList();
  void insertRow(int index, Row row);
  void removeRow(int index);
  void fillItem(QListWidgetItem* item, const Row& row);
  void showSelection();
  // Rebuilds the detail pane when the recording it shows changed (always
  // with `force`).
  void refreshDetail(bool force);
  void rebuildDetail();
  void refreshControls();
  // The model's current recording while the list shows it.
  std::optional<Recording> listedCurrent() const;
  // What the detail pane says when it shows no recording.
  QString detailNote() const;

  DictationModel& model_;
  HistoryPageEnvironment environment_;
  QVBoxLayout* frame_ = nullptr;
  QWidget* content_ = nullptr;
  QWidget* emptyState_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QLineEdit* searchField_ = nullptr;
  QListWidget* list_ = nullptr;
  QLabel* noMatch_ = nullptr;
  QScrollArea* detailScroll_ = nullptr;
  QWidget* detail_ = nullptr;
  QPushButton* play_ = nullptr;
  QPushButton* transcribe_ = nullptr;
  QPushButton* translate_ = nullptr;
  std::optional<bool> wasEmpty_;
  // The rows of the list, in its order, and the recording the detail shows.
  std::vector<Row> rows_;
  std::optional<Recording> detailShown_;
  QString detailNote_;
  // One formatter each for every row and the detail pane.
  LocalizedDateFormatter rowDates_{LocalizedDateFormatter::DateStyle::medium};
  LocalizedDateFormatter detailDates_{LocalizedDateFormatter::DateStyle::long_};
};

}  // namespace talvex
