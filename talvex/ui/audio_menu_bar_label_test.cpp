#include "talvex/ui/audio_menu_bar_label.h"

#include <gtest/gtest.h>

#include <QPixmap>
#include <QSystemTrayIcon>
#include <set>

namespace talvex {
namespace menu_bar_label_test {

using Product = AudioMenuBarLabel::Product;

const QRgb red = qRgb(0xFF, 0x3B, 0x30);
const QRgb blue = qRgb(0x00, 0x7A, 0xFF);
const QRgb gray = qRgb(0x8E, 0x8E, 0x93);

// The colours of the fully covered pixels, and how many there are.
std::multiset<QRgb> opaqueColors(const QImage& image) {
  std::multiset<QRgb> colors;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      if (qAlpha(pixel) == 255) colors.insert(pixel);
    }
  }
  return colors;
}

TEST(AudioMenuBarLabel, PictureSizeAndColoursFollowTheState) {
  struct Case {
    Product product;
    bool active;
    bool muted;
    int width;
    QRgb symbolColor;
    bool dot;
  };
  const Case cases[] = {
      {Product::dictation, false, false, 19, gray, false}, {Product::dictation, true, false, 19, blue, false},
      {Product::dictation, true, true, 19, red, false},    {Product::dictation, false, true, 19, red, false},
      {Product::meetings, true, false, 29, gray, true},    {Product::meetings, false, false, 19, gray, false},
      {Product::meetings, true, true, 19, red, false},
  };
  for (const qreal ratio : {1.0, 2.0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << AudioMenuBarLabel(c.product, c.active, c.muted).text().toStdString()
                                        << " at " << ratio);
      const QImage image = AudioMenuBarLabel::image(c.product, c.active, c.muted, ratio);
      EXPECT_EQ(image.size(), QSize(c.width, 18) * ratio);
      EXPECT_EQ(image.devicePixelRatio(), ratio);
      EXPECT_EQ(AudioMenuBarLabel::canvasSize(c.product, c.active, c.muted), QSizeF(c.width, 18));

      const QPoint dotCentre = QPoint(25, 9) * ratio;
      const bool dotIsRed = image.rect().contains(dotCentre) && image.pixel(dotCentre) == red;
      EXPECT_EQ(dotIsRed, c.dot);

      // Every solid pixel of the symbol has its colour; nothing else is drawn
      // apart from the dot.
      const auto colors = opaqueColors(image.copy(QRect(0, 0, 19, 18 * ratio)));
      EXPECT_GT(colors.count(c.symbolColor), 10u * ratio * ratio);
      EXPECT_EQ(colors.count(c.symbolColor), colors.size());
    }
  }
}

TEST(AudioMenuBarLabel, TextNamesTheProductAndItsStateWithMutingFirst) {
  struct Case {
    AudioMenuBarLabel label;
    const char* text;
  };
  const Case cases[] = {
      {{Product::dictation, false, false}, "Talvex Dictation, idle"},
      {{Product::dictation, true, false}, "Talvex Dictation, active"},
      {{Product::dictation, true, true}, "Talvex Dictation, microphone muted"},
      {{Product::meetings, false, true}, "Talvex Brevane, microphone muted"},
      {{Product::meetings, true, false}, "Talvex Brevane, active"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.label.text().toStdString(), c.text);
}

TEST(AudioMenuBarLabel, TrayShowsTheLabelSharpAtEveryScale) {
  const AudioMenuBarLabel label(Product::meetings, true, false);
  QSystemTrayIcon tray;
  label.applyTo(tray);
  EXPECT_EQ(tray.toolTip(), "Talvex Brevane, active");

  // A square tray slot keeps the picture's shape, and a high-density screen
  // gets it drawn at its own resolution, not enlarged.
  const QImage shown = tray.icon().pixmap(QSize(29, 29), 2.0).toImage();
  EXPECT_EQ(shown.size(), QSize(58, 58));
  EXPECT_EQ(shown.copy(QRect(0, 11, 58, 36)), AudioMenuBarLabel::image(label.product, label.active, label.muted, 2.0));
  EXPECT_EQ(qAlpha(shown.pixel(29, 5)), 0);
}

}  // namespace menu_bar_label_test
}  // namespace talvex
