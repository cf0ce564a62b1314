#pragma once

#include <QComboBox>
#include <QWidget>
#include <string>
#include <string_view>

#include "talvex/core/published.h"

class QPalette;

// The appearance choice in the settings, and its effect on the main window.
namespace talvex {

class AppearanceSetting;

// A pop-up menu "System", "Light", "Dark" bound two ways to an appearance
// value: it shows the value (a value it does not offer as "System") and
// writes the item the user picks.
class AppearanceMenu final : public QComboBox {
 public:
  explicit AppearanceMenu(Published<std::string>& selection, QWidget* parent = nullptr);

  // The user's pick: writes the selected item's value through the binding;
  // nothing when no item is selected.
  void changed();

 private:
  Published<std::string>& selection_;
};

// One row: "Appearance", space, and the menu bound to a stored appearance
// setting (the application's standard one by default).
class AppearancePicker final : public QWidget {
 public:
  explicit AppearancePicker(QWidget* parent = nullptr);
  explicit AppearancePicker(AppearanceSetting& setting, QWidget* parent = nullptr);

  AppearanceMenu* menu() const { return menu_; }

 private:
  AppearanceMenu* menu_;
};

// The palettes a window gets for a chosen scheme: Fusion's light palette and
// a dark one in the same style.
QPalette lightPalette();
QPalette darkPalette();

// Gives the application the palette of the appearance: light or dark for
// "light" and "dark", the platform's own for anything else.
void applyAppearance(std::string_view appearance);
// Applies the setting now and whenever it changes, for as long as `window`
// lives; the platform's palette comes back with its end.
void followAppearance(QWidget* window, const AppearanceSetting& setting);

}  // namespace talvex
