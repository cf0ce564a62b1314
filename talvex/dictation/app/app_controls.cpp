#include "talvex/dictation/app/app_controls.h"

#include <QPushButton>

#include "talvex/ui/control_focus.h"
#include "talvex/ui/theme_colors.h"

namespace talvex {

void decorateControl(QWidget* control) { talvexControlFocus(control, AppTheme::controlAccent().resolve(control), 5); }

QPushButton* decoratedButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  decorateControl(button);
  return button;
}

}  // namespace talvex
