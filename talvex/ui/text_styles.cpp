#include "talvex/ui/text_styles.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPalette>
#include <QWidget>

namespace talvex::TextStyles {

QFont system(int pixelSize) {
  QFont font = QApplication::font();
  font.setPixelSize(pixelSize);
  return font;
}

QFont body() { return system(13); }
QFont callout() { return system(12); }
QFont caption() { return system(10); }

QFont headline() {
  QFont font = system(13);
  font.setWeight(QFont::DemiBold);
  return font;
}

QFont title3Semibold() {
  QFont font = system(15);
  font.setWeight(QFont::DemiBold);
  return font;
}

QFont monospacedCaption() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(10);
  return font;
}

void secondary(QWidget* widget) {
  // A label follows the palette of the appearance chosen later as well.
  if (qobject_cast<QLabel*>(widget) != nullptr) {
    widget->setForegroundRole(QPalette::PlaceholderText);
    return;
  }
  QPalette palette = widget->palette();
  for (const auto group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::WindowText, palette.color(group, QPalette::PlaceholderText));
  }
  widget->setPalette(palette);
}

}  // namespace talvex::TextStyles
