#pragma once

#include <QApplication>
#include <QPoint>
#include <QRect>
#include <QScrollArea>
#include <QWidget>

namespace talvex::ui_testing {

// Whether `widget`, scrolled into view by the nearest scroll area above it,
// lies whole inside that area's viewport and inside `window`: what a user
// can bring on screen of a window smaller than its content. False when no
// scroll area holds it.
inline bool scrollsIntoView(QWidget* widget, QWidget* window) {
  QScrollArea* scroll = nullptr;
  for (QWidget* above = widget->parentWidget(); above != nullptr && scroll == nullptr; above = above->parentWidget()) {
    scroll = qobject_cast<QScrollArea*>(above);
  }
  if (scroll == nullptr) return false;
  QApplication::processEvents();
  scroll->ensureWidgetVisible(widget, 0, 0);
  QApplication::processEvents();
  const QRect inViewport(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
  const QRect inWindow(widget->mapTo(window, QPoint(0, 0)), widget->size());
  return scroll->viewport()->rect().contains(inViewport) && window->rect().contains(inWindow);
}

}  // namespace talvex::ui_testing
