#include "talvex/ui/theme_colors.h"

#include <QGuiApplication>
#include <QPalette>
#include <QWidget>

#include "talvex/ui/models/appearance_setting.h"

namespace talvex::AppTheme {

namespace {

QColor fraction(double red, double green, double blue) { return QColor::fromRgbF(red, green, blue); }

}  // namespace

QColor accentColor(Product product, bool dark) {
  switch (product) {
    case Product::dictation:
      return dark ? QColor(129, 180, 244) : QColor(39, 93, 168);
    case Product::meetings:
      break;
  }
  return dark ? QColor(240, 145, 102) : QColor(163, 64, 38);
}

QColor controlAccentColor(Product product, bool dark) {
  switch (product) {
    case Product::dictation:
      return dark ? QColor(55, 108, 183) : QColor(39, 93, 168);
    case Product::meetings:
      break;
  }
  return dark ? QColor(185, 79, 49) : QColor(163, 64, 38);
}

QColor warningColor(bool dark) { return dark ? fraction(1.0, 0.65, 0.3) : fraction(0.58, 0.28, 0.04); }

QColor canvasColor(Product /*both products share the warm canvas*/, bool dark) {
  return dark ? fraction(0.12, 0.115, 0.11) : fraction(0.985, 0.978, 0.96);
}

bool isDark(std::string_view appearance, const QPalette& palette) {
  if (const auto chosen = scheme(appearance)) return *chosen == ColorScheme::dark;
  return palette.color(QPalette::Window).lightnessF() < 0.5;
}

bool isDark(const QWidget* widget) {
  const std::string& appearance = AppearanceSetting::standard().selection().get();
  return isDark(appearance, widget != nullptr ? widget->palette() : QGuiApplication::palette());
}

DynamicColor accentColor(Product product) { return {accentColor(product, false), accentColor(product, true)}; }

DynamicColor controlAccentColor(Product product) {
  return {controlAccentColor(product, false), controlAccentColor(product, true)};
}

const DynamicColor& accent() {
  static const DynamicColor color = accentColor(product());
  return color;
}

const DynamicColor& controlAccent() {
  static const DynamicColor color = controlAccentColor(product());
  return color;
}

const DynamicColor& warning() {
  static const DynamicColor color(warningColor(false), warningColor(true));
  return color;
}

const DynamicColor& canvas() {
  static const DynamicColor color(canvasColor(product(), false), canvasColor(product(), true));
  return color;
}

}  // namespace talvex::AppTheme
