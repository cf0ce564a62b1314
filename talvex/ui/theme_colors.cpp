#include "talvex/ui/theme_colors.h"

#include <QGuiApplication>
#include <QPalette>
#include <QWidget>
#include <algorithm>
#include <cmath>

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

QColor mixed(const QColor& colour, const QColor& other, double share) {
  const auto channel = [share](double a, double b) { return static_cast<float>(a * share + b * (1 - share)); };
  return QColor::fromRgbF(channel(colour.redF(), other.redF()), channel(colour.greenF(), other.greenF()),
                          channel(colour.blueF(), other.blueF()));
}

double contrastRatio(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& colour) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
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
