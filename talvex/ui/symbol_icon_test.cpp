#include "talvex/ui/symbol_icon.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <map>
#include <string>

namespace talvex {
namespace {

// The system symbols the application's views name.
constexpr const char* viewSymbols[] = {
    "accessibility",  "arrow.down.circle", "character.bubble",    "checkmark.circle",
    "clock",          "command",           "exclamationmark.circle", "exclamationmark.triangle",
    "info.circle",    "lock.shield",       "mic",                 "mic.circle.fill",
    "mic.fill",       "mic.slash.fill",    "slider.horizontal.3", "stop.fill",
    "text.bubble",    "textformat",        "waveform",            "xmark",
};

int inkedPixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
  }
  return count;
}

TEST(SymbolIcon, EverySymbolOfTheViewsHasAThemeNameAndADistinctDrawing) {
  std::map<std::string, std::string> drawnBy;  // drawing bytes -> symbol
  for (const char* symbol : viewSymbols) {
    SCOPED_TRACE(symbol);
    const auto name = freedesktopIconName(symbol);
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());

    const QIcon painted = paintedSymbolIcon(symbol);
    ASSERT_FALSE(painted.isNull());
    const QImage small = painted.pixmap(16, 16).toImage();
    EXPECT_EQ(small.size(), QSize(16, 16));
    EXPECT_GT(inkedPixels(small), 10);
    const QImage large = painted.pixmap(48, 48).toImage();
    EXPECT_GT(inkedPixels(large), inkedPixels(small));  // drawn at the size asked, not scaled up

    const auto bytes = large.convertToFormat(QImage::Format_ARGB32);
    const std::string key(reinterpret_cast<const char*>(bytes.constBits()), static_cast<std::size_t>(bytes.sizeInBytes()));
    const auto [where, fresh] = drawnBy.emplace(key, symbol);
    EXPECT_TRUE(fresh) << "drawn like " << where->second;

    EXPECT_FALSE(symbolIcon(symbol).pixmap(16, 16).isNull());
  }
}

TEST(SymbolIcon, AThemeWithoutTheIconGetsTheDrawing) {
  QIcon::setThemeName(QStringLiteral("no-such-theme"));
  const QImage shown = symbolIcon("mic.fill").pixmap(24, 24).toImage();
  EXPECT_EQ(shown, paintedSymbolIcon("mic.fill").pixmap(24, 24).toImage());
}

TEST(SymbolIcon, UnknownSymbolsHaveNoIcon) {
  EXPECT_FALSE(freedesktopIconName("mic.fill.bogus"));
  EXPECT_TRUE(symbolIcon("").isNull());
  EXPECT_TRUE(paintedSymbolIcon("bogus").isNull());
}

}  // namespace
}  // namespace talvex
