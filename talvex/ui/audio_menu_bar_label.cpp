#include "talvex/ui/audio_menu_bar_label.h"

#include <QCoreApplication>
#include <QIconEngine>
#include <QPaintDevice>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cmath>
#include <string_view>

#include "talvex/ui/symbol_icon.h"

namespace talvex {

namespace {

using Product = AudioMenuBarLabel::Product;

// Fixed sRGB values: the label keeps its colours on every panel.
const QColor red(0xFF, 0x3B, 0x30);
const QColor blue(0x00, 0x7A, 0xFF);
const QColor gray(0x8E, 0x8E, 0x93);

constexpr qreal canvasHeight = 18;
const QRectF symbolRect(1, 1, 17, 16);
const QRectF dotRect(22, 6, 6, 6);

struct Look {
  std::string_view symbol;
  QColor color;
  qreal width;
  bool dot;
};

Look look(Product product, bool active, bool muted) {
  if (muted) return {"mic.slash.fill", red, 19, false};
  if (product == Product::dictation) return {"mic.fill", active ? blue : gray, 19, false};
  if (active) return {"waveform", gray, 29, true};
  return {"waveform", gray, 19, false};
}

class LabelIconEngine final : public QIconEngine {
 public:
  explicit LabelIconEngine(AudioMenuBarLabel label) : label_(label) {}

  // Fits the canvas into `rect`, keeping its shape, and draws it at the
  // painter's own resolution.
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    const QSizeF canvas = AudioMenuBarLabel::canvasSize(label_.product, label_.active, label_.muted);
    const qreal fit = std::min(rect.width() / canvas.width(), rect.height() / canvas.height());
    if (!(fit > 0)) return;
    const QSizeF shown = canvas * fit;
    const QRectF target(rect.x() + (rect.width() - shown.width()) / 2, rect.y() + (rect.height() - shown.height()) / 2,
                        shown.width(), shown.height());
    const qreal deviceRatio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
    painter->drawImage(target,
                       AudioMenuBarLabel::image(label_.product, label_.active, label_.muted, fit * deviceRatio));
  }

  // `size` is in device pixels: a high-density screen asks for a larger
  // pixmap, which is then drawn at that resolution.
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pixmap;
  }

  QIconEngine* clone() const override { return new LabelIconEngine(label_); }

 private:
  AudioMenuBarLabel label_;
};

}  // namespace

QSizeF AudioMenuBarLabel::canvasSize(Product product, bool active, bool muted) {
  return {look(product, active, muted).width, canvasHeight};
}

QImage AudioMenuBarLabel::image(Product product, bool active, bool muted, qreal devicePixelRatio) {
  const qreal ratio = devicePixelRatio > 0 && std::isfinite(devicePixelRatio) ? devicePixelRatio : 1.0;
  const Look chosen = look(product, active, muted);
  QImage canvas(static_cast<int>(std::lround(chosen.width * ratio)), static_cast<int>(std::lround(canvasHeight * ratio)),
                QImage::Format_ARGB32_Premultiplied);
  canvas.setDevicePixelRatio(ratio);
  canvas.fill(Qt::transparent);

  QPainter painter(&canvas);
  painter.setRenderHint(QPainter::Antialiasing);
  // The glyph gives the shape; filling over it with "source atop" keeps the
  // shape and takes the colour, whatever colour the glyph was drawn in.
  const QIcon symbol = paintedSymbolIcon(chosen.symbol);
  if (!symbol.isNull()) {
    symbol.paint(&painter, symbolRect.toRect());
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(symbolRect, chosen.color);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  if (chosen.dot) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(red);
    painter.drawEllipse(dotRect);
  }
  return canvas;
}

QString AudioMenuBarLabel::text() const {
  const QString productName = product == Product::dictation
                                  ? QCoreApplication::translate("AudioMenuBarLabel", "Dictation")
                                  : QCoreApplication::translate("AudioMenuBarLabel", "Brevane");
  const QString state = muted    ? QCoreApplication::translate("AudioMenuBarLabel", "microphone muted")
                        : active ? QCoreApplication::translate("AudioMenuBarLabel", "active")
                                 : QCoreApplication::translate("AudioMenuBarLabel", "idle");
  return QCoreApplication::translate("AudioMenuBarLabel", "Talvex %1, %2").arg(productName, state);
}

QIcon AudioMenuBarLabel::icon() const { return QIcon(new LabelIconEngine(*this)); }

void AudioMenuBarLabel::applyTo(QSystemTrayIcon& tray) const {
  tray.setIcon(icon());
  tray.setToolTip(text());
}

}  // namespace talvex
