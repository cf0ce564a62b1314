#pragma once

#include <QColor>
#include <string_view>

#include "talvex/ui/models/app_theme.h"

class QPalette;
class QWidget;

// The shared colours of the maker's applications: each product's accent
// colours on a warm canvas, in a light and a dark variant.
namespace talvex::AppTheme {

// The fixed colours of the table.
QColor accentColor(Product product, bool dark);
QColor controlAccentColor(Product product, bool dark);
QColor warningColor(bool dark);
QColor canvasColor(Product product, bool dark);

// Whether colours are resolved dark: the appearance "dark", or "system" (or
// a value the menu does not offer) over a palette whose window colour is
// darker than half lightness.
bool isDark(std::string_view appearance, const QPalette& palette);
// For a widget: the application's stored appearance and, for "system", the
// widget's palette (the application's palette without a widget).
bool isDark(const QWidget* widget);

// `colour` at `share` (0 to 1) mixed with `other`, opaque: also a
// translucent colour as painted over `other` at its own alpha.
QColor mixed(const QColor& colour, const QColor& other, double share);
// The contrast of two opaque colours as WCAG measures it: 1 (the same) to
// 21 (black on white).
double contrastRatio(const QColor& a, const QColor& b);

// A colour that follows the appearance: resolve it where it is used (when a
// widget paints), so that nothing has to observe appearance changes.
class DynamicColor {
 public:
  DynamicColor(QColor light, QColor dark) : light_(light), dark_(dark) {}

  QColor resolve(bool dark) const { return dark ? dark_ : light_; }
  QColor resolve(const QWidget* widget) const { return resolve(isDark(widget)); }

 private:
  QColor light_;
  QColor dark_;
};

DynamicColor accentColor(Product product);
DynamicColor controlAccentColor(Product product);

// The running product's colours, made once.
const DynamicColor& accent();
const DynamicColor& controlAccent();
const DynamicColor& warning();
const DynamicColor& canvas();

}  // namespace talvex::AppTheme
