#include "talvex/ui/appearance.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <algorithm>
#include <iterator>
#include <memory>

#include "talvex/ui/control_focus.h"
#include "talvex/ui/models/app_theme.h"
#include "talvex/ui/models/appearance_setting.h"
#include "talvex/ui/published_binding.h"
#include "talvex/ui/theme_colors.h"

namespace talvex {

AppearanceMenu::AppearanceMenu(Published<std::string>& selection, QWidget* parent)
    : QComboBox(parent), selection_(selection) {
  for (const std::string_view title : appearanceTitles) addItem(QString::fromUtf8(title.data(), title.size()));
  setAccessibleName(QStringLiteral("Appearance"));
  setAccessibleDescription(QStringLiteral("Change the appearance of this app only"));
  setSizeAdjustPolicy(QComboBox::AdjustToContents);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  talvexControlFocus(this);
  bindPublished(selection_, this, [this](const std::string& value) { setCurrentIndex(appearanceMenuIndex(value)); });
  // Only the user's picks write: showing a value the menu does not offer as
  // "System" leaves the stored value alone.
  connect(this, &QComboBox::activated, this, [this](int) { changed(); });
}

void AppearanceMenu::changed() {
  if (const auto value = appearanceAtMenuIndex(currentIndex())) selection_.set(std::string(*value));
}

AppearancePicker::AppearancePicker(QWidget* parent) : AppearancePicker(AppearanceSetting::standard(), parent) {}

AppearancePicker::AppearancePicker(AppearanceSetting& setting, QWidget* parent)
    : QWidget(parent), menu_(new AppearanceMenu(setting.selection(), this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new QLabel(QStringLiteral("Appearance"), this), 0, Qt::AlignVCenter);
  row->addStretch(1);
  row->addWidget(menu_, 0, Qt::AlignVCenter);
}

QPalette lightPalette() {
  static const QPalette palette = [] {
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette light = fusion != nullptr ? fusion->standardPalette() : QPalette(QColor(239, 239, 239));
    // Secondary text: at least 4.5:1 against the window and the fields.
    light.setColor(QPalette::PlaceholderText, QColor(88, 88, 88));
    return light;
  }();
  return palette;
}

QPalette darkPalette() {
  static const QPalette palette = [] {
    const QColor window(53, 53, 53);
    const QColor text(240, 240, 240);
    const QColor disabledText(127, 127, 127);
    const QColor highlight(42, 130, 218);
    QPalette dark(window, window);  // derives the bevel shades from the button colour
    dark.setColor(QPalette::WindowText, text);
    dark.setColor(QPalette::Base, QColor(42, 42, 42));
    dark.setColor(QPalette::AlternateBase, QColor(66, 66, 66));
    dark.setColor(QPalette::ToolTipBase, window);
    dark.setColor(QPalette::ToolTipText, text);
    dark.setColor(QPalette::Text, text);
    dark.setColor(QPalette::ButtonText, text);
    dark.setColor(QPalette::BrightText, QColor(255, 80, 80));
    dark.setColor(QPalette::Link, highlight.lighter(130));
    dark.setColor(QPalette::Highlight, highlight);
    dark.setColor(QPalette::HighlightedText, Qt::white);
    // Secondary text: at least 4.5:1 against the window and the fields.
    dark.setColor(QPalette::PlaceholderText, QColor(176, 176, 176));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
      dark.setColor(QPalette::Disabled, role, disabledText);
    }
    return dark;
  }();
  return palette;
}

namespace {

// The platform's own palette, taken before the first appearance is applied.
const QPalette& platformPalette() {
  static const QPalette palette = QApplication::palette();
  return palette;
}

void setApplicationPalette(const QPalette& palette) {
  QApplication::setPalette(palette);
  // Qt tells top-level widgets through their native windows; one not shown
  // yet has none and would keep the old palette.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    QEvent changed(QEvent::ApplicationPaletteChange);
    QCoreApplication::sendEvent(window, &changed);
  }
}

// The platform's palette with secondary text that reads at 4.5:1 on every
// background it is drawn on: the window, the fields and the app's canvas.
// Qt's own secondary colour is the text at half opacity, about 4:1 on a
// light window; where the platform's is too faint it is moved toward the
// main text colour just far enough.
QPalette readablePlatformPalette() {
  QPalette palette = platformPalette();
  const bool dark = palette.color(QPalette::Window).lightnessF() < 0.5;
  for (const auto group : {QPalette::Active, QPalette::Inactive}) {
    const QColor window = palette.color(group, QPalette::Window);
    const QColor backgrounds[] = {window, palette.color(group, QPalette::Base), AppTheme::canvas().resolve(dark)};
    const QColor text = palette.color(group, QPalette::WindowText);
    const QColor placeholder = palette.color(group, QPalette::PlaceholderText);
    const QColor secondary = AppTheme::mixed(placeholder, window, placeholder.alphaF());
    const auto readable = [&](const QColor& colour) {
      return std::all_of(std::begin(backgrounds), std::end(backgrounds), [&](const QColor& background) {
        return AppTheme::contrastRatio(colour, AppTheme::mixed(background, window, background.alphaF())) >= 4.5;
      });
    };
    if (placeholder.alpha() == 255 && readable(placeholder)) continue;
    // In twentieths, so the grey stays as light as the contrast allows.
    for (int step = 0; step <= 20; ++step) {
      const QColor candidate = AppTheme::mixed(text, secondary, step / 20.0);
      if (readable(candidate) || step == 20) {
        palette.setColor(group, QPalette::PlaceholderText, candidate);
        break;
      }
    }
  }
  return palette;
}

}  // namespace

void applyAppearance(std::string_view appearance) {
  // Taken before any palette of ours replaces it.
  platformPalette();
  const auto chosen = AppTheme::scheme(appearance);
  if (!chosen) {
    setApplicationPalette(readablePlatformPalette());
    return;
  }
  setApplicationPalette(*chosen == AppTheme::ColorScheme::dark ? darkPalette() : lightPalette());
}

void followAppearance(QWidget* window, const AppearanceSetting& setting) {
  platformPalette();
  // On the application, so every window, menu, dialog and the tray's menu
  // follow, and every widget that takes its colours from its parents.
  bindPublished(setting.selection(), window, [](const std::string& value) { applyAppearance(value); });
  QObject::connect(window, &QObject::destroyed, qApp, [] { setApplicationPalette(platformPalette()); });
}

}  // namespace talvex
