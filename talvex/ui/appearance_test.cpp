#include "talvex/ui/appearance.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <QPalette>
#include <QWidget>
#include <filesystem>
#include <memory>

#include "platform/sys/defaults_store.h"
#include "platform/sys/files.h"
#include "talvex/ui/models/appearance_setting.h"
#include "talvex/ui/text_styles.h"
#include "talvex/ui/theme_colors.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ui/contrast.h"

namespace talvex {
namespace {

using AppTheme::Product;

TEST(AppThemeColors, TheTableInLightAndDark) {
  EXPECT_EQ(AppTheme::accentColor(Product::dictation, false), QColor(0x27, 0x5D, 0xA8));
  EXPECT_EQ(AppTheme::accentColor(Product::dictation, true), QColor(0x81, 0xB4, 0xF4));
  EXPECT_EQ(AppTheme::accentColor(Product::meetings, false), QColor(0xA3, 0x40, 0x26));
  EXPECT_EQ(AppTheme::accentColor(Product::meetings, true), QColor(0xF0, 0x91, 0x66));
  EXPECT_EQ(AppTheme::controlAccentColor(Product::dictation, true), QColor(0x37, 0x6C, 0xB7));
  EXPECT_EQ(AppTheme::controlAccentColor(Product::meetings, false), QColor(0xA3, 0x40, 0x26));
  EXPECT_EQ(AppTheme::controlAccentColor(Product::meetings, true), QColor(0xB9, 0x4F, 0x31));

  // Light: the dictation accent and control accent are one colour; dark: a
  // lighter tint and a deeper shade.
  EXPECT_EQ(AppTheme::accentColor(Product::dictation, false), AppTheme::controlAccentColor(Product::dictation, false));
  EXPECT_NE(AppTheme::accentColor(Product::dictation, true), AppTheme::controlAccentColor(Product::dictation, true));
  EXPECT_GT(AppTheme::accentColor(Product::dictation, true).lightnessF(),
            AppTheme::controlAccentColor(Product::dictation, true).lightnessF());

  const auto expectFractions = [](const QColor& color, double r, double g, double b) {
    EXPECT_NEAR(color.redF(), r, 1e-4);
    EXPECT_NEAR(color.greenF(), g, 1e-4);
    EXPECT_NEAR(color.blueF(), b, 1e-4);
    EXPECT_EQ(color.alphaF(), 1.0);
  };
  expectFractions(AppTheme::warningColor(false), 0.58, 0.28, 0.04);
  expectFractions(AppTheme::warningColor(true), 1.0, 0.65, 0.3);
  expectFractions(AppTheme::canvasColor(Product::dictation, false), 0.985, 0.978, 0.96);
  expectFractions(AppTheme::canvasColor(Product::meetings, true), 0.12, 0.115, 0.11);
}

TEST(AppThemeColors, DarkFollowsTheChoiceOrTheSystemPalette) {
  const QPalette darkSystem(QColor(40, 40, 40));
  const QPalette lightSystem(QColor(230, 230, 230));
  const struct {
    const char* appearance;
    const QPalette& palette;
    bool dark;
  } cases[] = {
      {"dark", lightSystem, true},    {"light", darkSystem, false},  {"system", darkSystem, true},
      {"system", lightSystem, false}, {"bogus", darkSystem, true},   {"bogus", lightSystem, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppTheme::isDark(c.appearance, c.palette), c.dark) << c.appearance;
  }
}

TEST(AppThemeColors, DynamicColoursResolveForTheWidgetWhereTheyAreUsed) {
  auto& selection = AppearanceSetting::standard().selection();
  const std::string before = selection.get();
  QWidget darkSurface;
  darkSurface.setPalette(darkPalette());
  QWidget lightSurface;
  lightSurface.setPalette(lightPalette());

  selection.set("system");
  EXPECT_EQ(AppTheme::accent().resolve(&darkSurface), QColor(0x81, 0xB4, 0xF4));
  EXPECT_EQ(AppTheme::accent().resolve(&lightSurface), QColor(0x27, 0x5D, 0xA8));
  selection.set("dark");
  EXPECT_EQ(AppTheme::controlAccent().resolve(&lightSurface), QColor(0x37, 0x6C, 0xB7));
  EXPECT_EQ(AppTheme::canvas().resolve(&lightSurface), AppTheme::canvasColor(Product::dictation, true));
  selection.set("light");
  EXPECT_EQ(AppTheme::warning().resolve(&darkSurface), AppTheme::warningColor(false));
  selection.set(before);
}

class AppearanceMenuTest : public ::testing::Test {
 protected:
  std::string stored() { return platform::sys::DefaultsStore(file).string("appearance").value_or("(none)"); }

  test_support::TemporaryDirectory folder;
  std::filesystem::path file = folder.path() / "defaults.json";
  platform::sys::DefaultsStore store{file};
};

TEST_F(AppearanceMenuTest, OffersTheThreeChoicesAndDescribesItself) {
  AppearanceSetting setting(store);
  AppearancePicker picker(setting);
  AppearanceMenu* menu = picker.menu();
  ASSERT_EQ(menu->count(), 3);
  EXPECT_EQ(menu->itemText(0), "System");
  EXPECT_EQ(menu->itemText(1), "Light");
  EXPECT_EQ(menu->itemText(2), "Dark");
  EXPECT_EQ(menu->currentIndex(), 0);
  EXPECT_EQ(menu->accessibleName(), "Appearance");
  EXPECT_EQ(menu->accessibleDescription(), "Change the appearance of this app only");
}

TEST_F(AppearanceMenuTest, AStoredValueItDoesNotOfferShowsSystemAndStaysStored) {
  store.setString("appearance", "bogus");
  AppearanceSetting setting(store);
  AppearanceMenu menu(setting.selection());
  EXPECT_EQ(menu.currentIndex(), 0);
  EXPECT_EQ(menu.currentText(), "System");
  EXPECT_EQ(stored(), "bogus");
}

TEST_F(AppearanceMenuTest, ThePickIsStoredAndOutsideChangesShow) {
  AppearanceSetting setting(store);
  AppearanceMenu menu(setting.selection());
  menu.setCurrentIndex(2);
  emit menu.activated(2);  // as the user's pick arrives
  EXPECT_EQ(setting.selection().get(), "dark");
  EXPECT_EQ(stored(), "dark");

  setting.selection().set("light");
  EXPECT_EQ(menu.currentIndex(), 1);
}

TEST_F(AppearanceMenuTest, NoSelectionWritesNothing) {
  AppearanceSetting setting(store);
  AppearanceMenu menu(setting.selection());
  menu.setCurrentIndex(-1);
  menu.changed();
  EXPECT_EQ(setting.selection().get(), "system");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(AppearanceMenuTest, TheWindowFollowsTheChoice) {
  AppearanceSetting setting(store);
  auto window = std::make_unique<QWidget>();
  followAppearance(window.get(), setting);
  const QColor platformWindow = QApplication::palette().color(QPalette::Window);
  EXPECT_EQ(window->palette().color(QPalette::Window), platformWindow);

  setting.selection().set("dark");
  EXPECT_LT(window->palette().color(QPalette::Window).lightnessF(), 0.5);
  EXPECT_GT(window->palette().color(QPalette::WindowText).lightnessF(), 0.5);
  setting.selection().set("bogus");  // back to the platform's palette
  EXPECT_EQ(window->palette().color(QPalette::Window), platformWindow);
  setting.selection().set("light");
  EXPECT_GT(window->palette().color(QPalette::Window).lightnessF(), 0.5);

  window.reset();
  setting.selection().set("dark");  // the binding ended with the window
}

using ui_testing::contrast;

// A colour with alpha, as painted over `background`.
QColor over(const QColor& colour, const QColor& background) {
  const double a = colour.alphaF();
  return QColor::fromRgbF(static_cast<float>(colour.redF() * a + background.redF() * (1 - a)),
                          static_cast<float>(colour.greenF() * a + background.greenF() * (1 - a)),
                          static_cast<float>(colour.blueF() * a + background.blueF() * (1 - a)));
}

TEST_F(AppearanceMenuTest, TextMadeBeforeAChangeStaysReadableInLightAndDark) {
  const QColor platformWindowColour = QApplication::palette().color(QPalette::Window);
  AppearanceSetting setting(store);
  auto window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  auto* plain = new QLabel(QStringLiteral("Plain"), window.get());
  auto* secondary = new QLabel(QStringLiteral("Secondary"), window.get());
  TextStyles::secondary(secondary);
  auto* field = new QLineEdit(QStringLiteral("typed"), window.get());
  for (QWidget* widget : std::initializer_list<QWidget*>{plain, secondary, field}) layout->addWidget(widget);
  followAppearance(window.get(), setting);

  // "system" is the platform's own palette, light here: its secondary text
  // is Qt's, the text colour at half opacity, unless the app makes it darker.
  for (const char* appearance : {"light", "dark", "system", "light"}) {
    setting.selection().set(appearance);
    const QColor background = window->palette().color(QPalette::Window);
    const bool dark = std::string(appearance) == "dark";
    EXPECT_EQ(background.lightnessF() < 0.5, dark) << appearance;
    // The window, and the canvas the app's pages are painted on.
    for (const QColor& under : {background, AppTheme::canvas().resolve(dark)}) {
      for (QLabel* label : {plain, secondary}) {
        const QColor text = over(label->palette().color(label->foregroundRole()), under);
        EXPECT_GE(contrast(text, under), 4.5) << appearance << " " << label->text().toStdString() << " on "
                                              << under.name().toStdString();
      }
    }
    const QColor base = field->palette().color(QPalette::Base);
    EXPECT_GE(contrast(over(field->palette().color(QPalette::Text), base), base), 4.5) << appearance;
  }
  window.reset();
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), platformWindowColour)
      << "the platform's palette comes back with the window's end";
}

}  // namespace
}  // namespace talvex
