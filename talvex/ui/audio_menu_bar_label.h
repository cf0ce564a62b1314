#pragma once

#include <QIcon>
#include <QImage>
#include <QSizeF>
#include <QString>

class QSystemTrayIcon;

namespace talvex {

// The tray picture of the application: which product it is, whether it is
// busy and whether the default microphone is muted. It carries colours of its
// own, so no desktop theme recolours it for a light or dark panel; the label
// text is the tray icon's tooltip. Muting wins over everything else.
struct AudioMenuBarLabel {
  // The sibling meeting-recording application, and this one.
  enum class Product { meetings, dictation };

  Product product = Product::dictation;
  bool active = false;
  bool muted = false;

  AudioMenuBarLabel(Product product, bool active, bool muted) : product(product), active(active), muted(muted) {}
  bool operator==(const AudioMenuBarLabel&) const = default;

  // The canvas in points: 18 high, 19 wide, 29 for a busy meeting recorder
  // (room for the red dot right of the waveform).
  static QSizeF canvasSize(Product product, bool active, bool muted);
  // The picture at `devicePixelRatio` device pixels per point (a ratio that
  // is not positive counts as 1).
  static QImage image(Product product, bool active, bool muted, qreal devicePixelRatio);
  // "Talvex <product>, <state>", the state being "microphone muted",
  // "active" or "idle".
  QString text() const;
  // The picture, drawn afresh for every size and scale it is asked for.
  QIcon icon() const;
  // Shows the label as the tray icon's picture and tooltip.
  void applyTo(QSystemTrayIcon& tray) const;
};

}  // namespace talvex
