#include "talvex/ui/models/app_theme.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/sys/defaults_store.h"
#include "talvex/ui/models/appearance_setting.h"
#include "test_support/base/temporary_directory.h"

namespace talvex {
namespace {

using AppTheme::Product;

TEST(AppTheme, ResolvesProductsFromBundleIdentifiers) {
  const std::string dictation(AppTheme::bundleIdentifier(Product::dictation));
  const std::string meetings(AppTheme::bundleIdentifier(Product::meetings));
  ASSERT_NE(dictation, meetings);
  const struct {
    std::optional<std::string> identifier;
    Product expected;
  } cases[] = {
      {std::nullopt, Product::meetings},
      {"", Product::meetings},
      {"org.example.Unknown", Product::meetings},
      {dictation, Product::dictation},
      {dictation + ".review", Product::dictation},
      {dictation + ".", Product::dictation},
      {dictation + "Review", Product::meetings},  // the same letters without the full stop
      {dictation.substr(0, dictation.size() - 1), Product::meetings},
      {meetings, Product::meetings},
  };
  for (const auto& c : cases) {
    const auto identifier = c.identifier ? std::optional<std::string_view>(*c.identifier) : std::nullopt;
    EXPECT_EQ(AppTheme::resolve(identifier), c.expected) << c.identifier.value_or("(none)");
  }
  // The application as built is the dictation product.
  EXPECT_EQ(AppTheme::product(), Product::dictation);
}

TEST(AppTheme, ProductRawValuesRoundTripAndUnknownTextsAreNone) {
  ASSERT_EQ(AppTheme::allProducts.size(), 2u);
  EXPECT_EQ(AppTheme::allProducts[0], Product::meetings);
  for (const Product product : AppTheme::allProducts) {
    EXPECT_EQ(AppTheme::productFromString(AppTheme::toString(product)), product);
  }
  EXPECT_EQ(AppTheme::toString(Product::dictation), "dictation");
  EXPECT_FALSE(AppTheme::productFromString("Dictation"));
  EXPECT_FALSE(AppTheme::productFromString(""));
}

TEST(AppTheme, SchemeOfAnAppearance) {
  EXPECT_EQ(AppTheme::scheme("light"), AppTheme::ColorScheme::light);
  EXPECT_EQ(AppTheme::scheme("dark"), AppTheme::ColorScheme::dark);
  for (const char* other : {"system", "bogus", "", "Dark"}) EXPECT_FALSE(AppTheme::scheme(other)) << other;
}

TEST(AppearanceSetting, MenuShowsSystemForValuesItDoesNotOffer) {
  EXPECT_EQ(appearanceMenuIndex("system"), 0);
  EXPECT_EQ(appearanceMenuIndex("light"), 1);
  EXPECT_EQ(appearanceMenuIndex("dark"), 2);
  EXPECT_EQ(appearanceMenuIndex("bogus"), 0);
  EXPECT_EQ(appearanceAtMenuIndex(2), "dark");
  EXPECT_FALSE(appearanceAtMenuIndex(-1));
  EXPECT_FALSE(appearanceAtMenuIndex(3));
}

TEST(AppearanceSetting, StartsFromTheStoreAndWritesChangesThrough) {
  test_support::TemporaryDirectory folder;
  const auto file = folder.path() / "defaults.json";
  {
    platform::sys::DefaultsStore store(file);
    AppearanceSetting setting(store);
    EXPECT_EQ(setting.selection().get(), "system");  // nothing stored
    EXPECT_FALSE(std::filesystem::exists(file));     // and nothing written for it
    setting.selection().set("dark");
  }
  platform::sys::DefaultsStore store(file);
  EXPECT_EQ(store.string("appearance"), "dark");
  store.setString("appearance", "bogus");
  AppearanceSetting setting(store);
  EXPECT_EQ(setting.selection().get(), "bogus");  // kept as stored; it means "system"
  EXPECT_FALSE(AppTheme::scheme(setting.selection().get()));
}

}  // namespace
}  // namespace talvex
