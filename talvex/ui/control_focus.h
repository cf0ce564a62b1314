#pragma once

#include <QColor>

class QWidget;

namespace talvex {

// What the toggles and buttons of the shared views carry: the control keeps
// taking keyboard focus but draws no focus indication (no focus frame, no
// highlighted outline). The colour, the corner radius and the focus flag are
// accepted so the views read the same everywhere; they change nothing.
void talvexControlFocus(QWidget* widget, const QColor& color = QColor(), double cornerRadius = 0);
void talvexControlFocus(QWidget* widget, bool isFocused, const QColor& color, double cornerRadius);

// Whether talvexControlFocus marked `widget`.
bool hasTalvexControlFocus(const QWidget* widget);

}  // namespace talvex
