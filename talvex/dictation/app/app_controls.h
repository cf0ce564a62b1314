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

}  // namespace talvex
