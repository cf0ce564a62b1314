#pragma once

#include <QString>

class QPushButton;
class QWidget;

// The controls of the application's own views.
namespace talvex {

// The focus decoration every button, toggle and picker of the application's
// views carries: the control accent and a corner radius of 5.
void decorateControl(QWidget* control);
// A push button with that decoration.
QPushButton* decoratedButton(const QString& text, QWidget* parent);

// For a picker on a scrolled page: the wheel changes its value only once the
// user has focused it (by click or Tab); otherwise it scrolls the page, which
// would else stop under the pointer while the picker's value changed.
void leaveWheelToPage(QWidget* control);

}  // namespace talvex
