#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "talvex/core/transcript_identity.h"
#include "talvex/dictation/app/dictation_view.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/ui/parakeet_onboarding.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/base/wait_until.h"
#include "test_support/desktop/child_process.h"
#include "test_support/desktop/headless_sway.h"
#include "test_support/dictation/dictation_model_fixture.h"
#include "test_support/process/process_helpers.h"
#include "test_support/ui/scrolled_into_view.h"

// The main window's content on a tiling compositor, which gives a window the
// size of its tile whatever size the window asks for.
namespace talvex::dictation_view_wayland_testing {
namespace {

using namespace std::chrono_literals;
using namespace talvex::dictation_testing;

class DictationViewOnWayland : public DictationModelFixture {
 protected:
  test_support::desktop::HeadlessSway sway_;
  test_support::process::ScopedEnvironmentVariable platform_{"QT_QPA_PLATFORM", "wayland"};
};

using Area = test_support::desktop::HeadlessSway::Area;
constexpr const char* kTitle = "Talvex Dictation";

// The labels of `window` that show a text.
std::vector<QLabel*> textLabels(const QWidget* window) {
  std::vector<QLabel*> labels;
  for (QLabel* label : window->findChildren<QLabel*>()) {
    if (label->isVisibleTo(window) && !label->text().isEmpty()) labels.push_back(label);
  }
  return labels;
}

// Lets the window's layout settle: until its labels keep their places over
// a few rounds of events (a scroll bar that comes or goes lays a page out
// again).
void settle(const QWidget* window) {
  const auto places = [window] {
    std::vector<QRect> rects;
    for (const QLabel* label : textLabels(window)) rects.emplace_back(label->mapTo(window, QPoint(0, 0)), label->size());
    return rects;
  };
  std::vector<QRect> last;
  int same = 0;
  test_support::waitUntil([&] {
    QApplication::processEvents();
    std::vector<QRect> now = places();
    same = now == last ? same + 1 : 0;
    last = std::move(now);
    return same >= 3;
  }, 5s, 10ms);
}

// The scroll areas above `widget`, the innermost first.
std::vector<QScrollArea*> scrollAreasAbove(const QWidget* widget) {
  std::vector<QScrollArea*> areas;
  for (QWidget* above = widget->parentWidget(); above != nullptr; above = above->parentWidget()) {
    if (auto* scroll = qobject_cast<QScrollArea*>(above)) areas.push_back(scroll);
  }
  return areas;
}

bool isViewport(const QWidget* widget) {
  const auto* scroll = qobject_cast<const QScrollArea*>(widget->parentWidget());
  return scroll != nullptr && scroll->viewport() == widget;
}

// The height a label's whole text needs at the label's width.
int neededHeight(const QLabel& label) {
  return label.wordWrap() ? label.heightForWidth(label.width()) : label.minimumSizeHint().height();
}

// Why `label` cannot show its whole text in `window`, judged from the
// widgets' geometry; empty when it can: it has the size its text needs,
// every widget above it holds it (a scroll area's viewport shows it when
// scrolled to), and every scroll area above it reaches the end of its
// content.
std::string cutByGeometry(const QLabel* label, const QWidget* window) {
  std::string why;
  const QSize needed(label->minimumSizeHint().width(), neededHeight(*label));
  if (label->width() < needed.width() || label->height() < needed.height()) {
    why += "needs " + std::to_string(needed.width()) + "x" + std::to_string(needed.height()) + ", has " +
           std::to_string(label->width()) + "x" + std::to_string(label->height()) + "; ";
  }
  QRect inParent = label->geometry();
  for (const QWidget* child = label; child != window; child = child->parentWidget()) {
    const QWidget* parent = child->parentWidget();
    if (!isViewport(parent) && !parent->rect().contains(inParent)) {
      why += std::string("outside its ") + parent->metaObject()->className() + " " + parent->objectName().toStdString() +
             "; ";
    }
    inParent = isViewport(parent) ? parent->geometry() : inParent.translated(parent->pos());
  }
  for (const QScrollArea* scroll : scrollAreasAbove(label)) {
    const QWidget* content = scroll->widget();
    if (content->height() > scroll->viewport()->height() + scroll->verticalScrollBar()->maximum() ||
        content->width() > scroll->viewport()->width() + scroll->horizontalScrollBar()->maximum()) {
      why += "a scroll area above it does not reach the end of its content; ";
    }
  }
  return why;
}

// The part of `rect` (in `widget`'s coordinates) that `window` shows now, in
// the window's coordinates: what every widget above leaves of it.
QRect shownPart(const QWidget* widget, QRect rect, const QWidget* window) {
  for (const QWidget* child = widget; child != window; child = child->parentWidget()) {
    rect = rect.translated(child->pos()).intersected(child->parentWidget()->rect());
  }
  return rect;
}

// Scrolls every scroll area above `widget`, the innermost first, as little
// as shows `part` of it (in its coordinates), as a user scrolls to it.
void scrollToShow(const QWidget* widget, const QRect& part) {
  const auto reach = [](QScrollBar* bar, int start, int end, int visible) {
    if (start < bar->value()) {
      bar->setValue(start);
    } else if (end > bar->value() + visible) {
      bar->setValue(end - visible);
    }
  };
  for (QScrollArea* scroll : scrollAreasAbove(widget)) {
    const QRect inContent(widget->mapTo(scroll->widget(), part.topLeft()), part.size());
    reach(scroll->horizontalScrollBar(), inContent.left(), inContent.left() + inContent.width(),
          scroll->viewport()->width());
    reach(scroll->verticalScrollBar(), inContent.top(), inContent.top() + inContent.height(),
          scroll->viewport()->height());
  }
}

// What the screen must show of a label: its text on `background` as a label
// like it draws it with all the height its text needs at its width.
QImage wholeText(const QLabel& label, const QColor& background) {
  QLabel twin;
  twin.setTextFormat(label.textFormat());
  twin.setText(label.text());
  twin.setFont(label.font());
  QPalette palette = label.palette();
  palette.setColor(QPalette::Window, background);
  twin.setPalette(palette);
  twin.setAutoFillBackground(true);
  twin.setForegroundRole(label.foregroundRole());
  twin.setStyleSheet(label.styleSheet());
  twin.setWordWrap(label.wordWrap());
  twin.setAlignment(label.alignment());
  twin.setIndent(label.indent());
  twin.setMargin(label.margin());
  twin.setContentsMargins(label.contentsMargins());
  twin.setTextInteractionFlags(label.textInteractionFlags());
  twin.resize(label.width(), std::max(neededHeight(label), label.height()));
  QImage image(twin.size(), QImage::Format_RGB32);
  twin.render(&image);
  return image;
}

// The commonest colour of `image`: the background its text is drawn on.
QColor commonest(const QImage& image) {
  std::map<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
  }
  const auto most = std::max_element(counts.begin(), counts.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  return most == counts.end() ? QColor() : QColor(most->first);
}

// The pixels of two images of one size that differ visibly.
int differences(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return a.width() * a.height() + b.width() * b.height();
  int count = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      if (std::abs(qRed(p) - qRed(q)) > 40 || std::abs(qGreen(p) - qGreen(q)) > 40 ||
          std::abs(qBlue(p) - qBlue(q)) > 40) {
        ++count;
      }
    }
  }
  return count;
}

// A piece of a label's whole text, small enough to show at once.
struct Piece {
  QLabel* label;
  QRect rect;  // in the label's coordinates
};

// Every label of `window` (on the screen in `area`) scrolled into view piece
// by piece, and compared with what the screen then shows there; a failure,
// with the screenshot kept in the working folder, for each piece it does not
// show whole. A caret's worth of pixels may differ.
void expectEveryLabelOnScreen(QWidget* window, const test_support::desktop::HeadlessSway& sway, const Area& area) {
  std::vector<Piece> pieces;
  for (QLabel* label : textLabels(window)) {
    // A little smaller than the smallest widget above it.
    QSize room = window->size();
    for (const QWidget* above = label->parentWidget(); above != window; above = above->parentWidget()) {
      room = room.boundedTo(above->size());
    }
    room -= QSize(4, 4);
    const QRect whole(0, 0, label->width(), std::max(neededHeight(*label), label->height()));
    for (int y = 0; y < whole.height(); y += room.height()) {
      for (int x = 0; x < whole.width(); x += room.width()) {
        pieces.push_back({label, QRect(x, y, room.width(), room.height()).intersected(whole)});
      }
    }
  }
  const test_support::TemporaryDirectory shots;
  const std::filesystem::path file = shots.path() / "screen.ppm";
  std::map<const QLabel*, QImage> expected;
  while (!pieces.empty()) {
    const Piece first = pieces.front();
    scrollToShow(first.label, first.rect);
    settle(window);
    // Every piece shown whole is judged, on frames taken until all of them
    // match: a frame taken before the window's latest one reached the
    // screen may still show an earlier state.
    QImage screen;
    std::vector<std::pair<std::size_t, int>> judged;
    const auto matches = [&](const std::pair<std::size_t, int>& judgement) {
      return judgement.second <= pieces[judgement.first].rect.height();
    };
    test_support::waitUntil([&] {
      QApplication::processEvents();
      sway.screenshot(area, file);
      screen = QImage(QString::fromStdString(file.string()));
      judged.clear();
      for (std::size_t index = 0; index < pieces.size(); ++index) {
        const Piece& piece = pieces[index];
        const QRect onScreen = shownPart(piece.label, piece.rect, window);
        if (onScreen.size() != piece.rect.size()) continue;
        auto found = expected.find(piece.label);
        if (found == expected.end()) {
          found = expected.emplace(piece.label, wholeText(*piece.label, commonest(screen.copy(onScreen)))).first;
        }
        judged.emplace_back(index, differences(found->second.copy(piece.rect), screen.copy(onScreen)));
      }
      return !judged.empty() && judged.front().first == 0 && std::all_of(judged.begin(), judged.end(), matches);
    }, 10s, 10ms);
    if (judged.empty() || judged.front().first != 0) {
      ADD_FAILURE() << "never shown whole: \"" << first.label->text().toStdString() << "\"";
      judged.insert(judged.begin(), {0, 0});
    }
    for (const auto& judgement : judged) {
      const Piece& piece = pieces[judgement.first];
      if (matches(judgement)) continue;
      static int failures = 0;
      const std::string name = "label_cut_" + std::to_string(++failures);
      screen.save(QString::fromStdString(name + "_screen.png"));
      expected[piece.label].save(QString::fromStdString(name + "_whole_text.png"));
      ADD_FAILURE() << "the screen does not show \"" << piece.label->text().toStdString() << "\" whole: "
                    << judgement.second << " pixels differ in its part at " << piece.rect.x() << "," << piece.rect.y()
                    << " (" << name << "_*.png)";
    }
    for (auto judgement = judged.rbegin(); judgement != judged.rend(); ++judgement) {
      pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(judgement->first));
    }
  }
}

// The content of the window, brought on by a function.
using Content = std::pair<std::string, std::function<void()>>;
// As wide as the window lets itself be made.
constexpr int kNarrowest = 0;

// Shows `view` floating on the compositor, then brings on each of
// `contents` in a window of each of `sizes`: every label with a text has the
// size its text needs and shows it whole on the screen when scrolled to.
void expectWholeLabelsInSmallWindows(DictationView& view, test_support::desktop::HeadlessSway& sway,
                                     const std::vector<Content>& contents, const std::vector<QSize>& sizes) {
  const std::string window = "[title=\"" + std::string(kTitle) + "\"] ";
  if (!view.isVisible()) {
    view.setWindowTitle(kTitle);
    view.resize(980, 690);
    view.show();
    // Settled in its tile first: made floating before that, it may keep the
    // tile's size.
    ASSERT_TRUE(test_support::waitUntil([&] {
      QApplication::processEvents();
      if (!view.windowHandle() || !view.windowHandle()->isExposed()) return false;
      const std::optional<Area> area = sway.windowArea(kTitle);
      return area && QSize(area->width, area->height) == view.size();
    }, 30s)) << sway.log();
    ASSERT_EQ(sway.message({window + "border none, floating enable"}).status, 0);
  }
  for (const auto& [content, bringOn] : contents) {
    bringOn();
    for (const QSize& size : sizes) {
      settle(&view);
      // The compositor lets a floating window be narrower than the window
      // lets itself be laid out.
      const QSize asked(size.width() == kNarrowest ? view.minimumWidth() : size.width(), size.height());
      std::optional<Area> area;
      const bool sized = test_support::waitUntil([&] {
        sway.message({window + "resize set " + std::to_string(asked.width()) + " px " +
                      std::to_string(asked.height()) + " px, move position 0 0"});
        return test_support::waitUntil([&] {
          QApplication::processEvents();
          area = sway.windowArea(kTitle);
          // A compositor may keep a floating window wider than asked.
          return area && QSize(area->width, area->height) == view.size() && view.height() == asked.height() &&
                 (size.width() == kNarrowest ? view.width() >= asked.width() && view.width() < 512
                                             : view.width() == asked.width());
        }, 2s);
      }, 10s);
      ASSERT_TRUE(sized) << content << ": asked for " << asked.width() << "x" << asked.height() << ", laid out "
                         << view.width() << "x" << view.height();
      settle(&view);
      SCOPED_TRACE(content + " in " + std::to_string(view.width()) + "x" + std::to_string(view.height()));
      for (const QLabel* label : textLabels(&view)) {
        const std::string why = cutByGeometry(label, &view);
        EXPECT_TRUE(why.empty()) << "\"" << label->text().toStdString() << "\": " << why;
      }
      expectEveryLabelOnScreen(&view, sway, *area);
    }
  }
}

TEST_F(DictationViewOnWayland, InAHalfScreenTileTheViewTakesTheTilesWidthAndItsPagesScroll) {
  int argc = 1;
  char name[] = "dictation_view_wayland_test";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  const test_support::TemporaryDirectory logs;
  test_support::desktop::ChildProcess neighbour({TEXT_FIELDS_WINDOW}, logs.path() / "neighbour.log",
                                                logs.path() / "neighbour.log");
  ASSERT_TRUE(test_support::waitUntil([&] { return sway_.windowTitles().size() == 1; }, 30s))
      << test_support::readTextFileOrEmpty(logs.path() / "neighbour.log") << sway_.log();

  // The settings then show the commands to bind, each with a Copy button.
  hotKeys->unavailable = true;
  defaults.setBool(DictationView::kOnboardingCompleteKey, true);
  makeModel();
  model->setSection("Settings");
  DictationViewServices services(executor);
  services.defaults = &defaults;
  services.accessibilityTrusted = [] { return false; };
  DictationView view(*model, std::move(services));
  view.setWindowTitle("Talvex Dictation");
  view.resize(980, 690);
  view.show();
  ASSERT_TRUE(test_support::waitUntil([&] {
    QApplication::processEvents();
    return view.windowHandle() && view.windowHandle()->isExposed() && sway_.windowTitles().size() == 2;
  }, 30s)) << sway_.log();
  constexpr int kTileWidth = 1024 / 2;
  EXPECT_TRUE(test_support::waitUntil([&] {
    QApplication::processEvents();
    return view.width() <= kTileWidth;
  }, 10s)) << "laid out " << view.width() << " wide\n" << sway_.message({"-t", "get_tree"}).output;

  int copies = 0;
  for (QPushButton* button : view.findChildren<QPushButton*>()) {
    if (!button->accessibleName().startsWith("Copy the ")) continue;
    ++copies;
    EXPECT_TRUE(ui_testing::scrollsIntoView(button, &view)) << button->accessibleName().toStdString();
  }
  EXPECT_EQ(copies, 2);
}

// On first run: the set-up screen, then every page of an empty library.
TEST_F(DictationViewOnWayland, EveryLabelShowsItsWholeTextInASmallWindowOnFirstRun) {
  int argc = 1;
  char name[] = "dictation_view_wayland_test";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  makeModel();
  DictationViewServices services(executor);
  services.defaults = &defaults;
  services.modelFilesInstalled = [] { return false; };
  services.accessibilityTrusted = [] { return false; };
  DictationView view(*model, std::move(services));
  std::vector<Content> contents{{"first-run screen", [] {}}};
  for (const char* page : {"Dictation", "Translate", "History", "Settings"}) {
    contents.emplace_back(page, [this, &view, page] {
      if (auto* firstRun = dynamic_cast<ParakeetOnboarding*>(view.onboarding())) firstRun->laterButton()->click();
      model->setSection(page);
    });
  }
  expectWholeLabelsInSmallWindows(view, sway_, contents, {QSize(512, 400), QSize(kNarrowest, 400)});
}

// In use: results with long texts, a translation, a failed recording chosen
// in the history, an error and the accessibility banner.
TEST_F(DictationViewOnWayland, EveryLabelShowsItsWholeTextInASmallWindowWithResultsAndMessages) {
  int argc = 1;
  char name[] = "dictation_view_wayland_test";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  saved({"This is a dictation long enough to take several lines in a narrow window, as a whole paragraph does."},
        recordDateNow() - std::chrono::minutes(3));
  Recording translated = saved({"hello", "world"}, recordDateNow() - std::chrono::minutes(2), "pt");
  TextArtifact artifact{.sourceDigest = TranscriptIdentity::digest(translated.segments)};
  artifact.segments = std::vector<TranscriptSegment>{
      TranscriptSegment{.text = "ol\u00E1 mundo, uma tradu\u00E7\u00E3o longa que ocupa v\u00E1rias linhas"}};
  translated.translations.emplace();
  (*translated.translations)["pt"] = artifact;
  Library(libraryRoot()).save(translated);
  Recording failed = saved({}, recordDateNow() - std::chrono::minutes(1));
  failed.failure = "No speech recognized. Your audio was preserved so you can retry.";
  Library(libraryRoot()).save(failed);
  fakeTextProcessor().offered = {{"pt", "Portuguese"}, {"es", "Spanish"}};
  defaults.setBool(DictationView::kOnboardingCompleteKey, true);
  makeModel();
  model->setShortcutEnabled(true);
  model->setTranslationShortcutEnabled(true);
  model->setAutoInsert(true);
  model->setError("The microphone stopped while recording. Check the input device in the sound settings.");
  model->setSelected(failed.id);
  DictationViewServices services(executor);
  services.defaults = &defaults;
  services.accessibilityTrusted = [] { return false; };
  DictationView view(*model, std::move(services));
  std::vector<Content> contents;
  for (const char* page : {"Dictation", "Translate", "History", "Settings"}) {
    contents.emplace_back(page, [this, page] { model->setSection(page); });
  }
  expectWholeLabelsInSmallWindows(view, sway_, contents, {QSize(512, 400)});
  // At its narrowest, 400 high, the column beside the sidebar cannot hold the
  // header, the banner and the error bar, none of which scroll, with room
  // left for a page: the error is dismissed first.
  view.dismissButton()->click();
  expectWholeLabelsInSmallWindows(view, sway_, contents, {QSize(kNarrowest, 400)});
}

}  // namespace
}  // namespace talvex::dictation_view_wayland_testing
