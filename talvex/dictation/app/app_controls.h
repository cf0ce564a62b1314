#pragma once

#include <QString>
#include <optional>

class QColor;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollBar;
class QVBoxLayout;
class QWidget;

// The controls of the application's own views.
namespace talvex {

struct ModelDownloadProgress;

// The focus decoration every button, toggle and picker of the application's
// views carries: the control accent and a corner radius of 5.
void decorateControl(QWidget* control);
// A push button with that decoration.
QPushButton* decoratedButton(const QString& text, QWidget* parent);

// For a picker on a scrolled page: the wheel changes its value only once the
// user has focused it (by click or Tab); otherwise it scrolls the page, which
// would else stop under the pointer while the picker's value changed.
void leaveWheelToPage(QWidget* control);

// Keeps a stack's rows at the top of the space it is given, by a stretch
// below its last row. Never by the layout's own alignment: Qt gives an
// aligned layout the height of its size hint, a wrapped label's height at the
// width it would like, so at a narrower width its last lines are cut off.
void keepToTop(QVBoxLayout* rows);

// The style's thumb is drawn in nearly the groove's colour (about 1.1:1 in
// either appearance), and in light on nearly the canvas's: the grey groove
// is what shows, and it seems to move against the content. This vertical
// bar is a thumb of the `secondary` text colour, three quarters over
// `canvas` (at least 3:1 against it in light and dark), on `canvas`, the
// colour of what the bar lies on. Painted again when the appearance changes.
void paintScrollBar(QScrollBar* bar, const QColor& canvas, const QColor& secondary);

// The model download, while there is one, on a busy indicator and its
// figures label (shown only then); without one, the busy animation.
void showModelDownload(QProgressBar& bar, QLabel& figures, const std::optional<ModelDownloadProgress>& download);

}  // namespace talvex
