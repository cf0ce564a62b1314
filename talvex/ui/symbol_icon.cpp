#include "talvex/ui/symbol_icon.h"

#include <QEvent>
#include <QGuiApplication>
#include <QIconEngine>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <array>
#include <string>

namespace talvex {

namespace {

enum class Glyph {
  accessibility,
  arrowDownCircle,
  characterBubble,
  checkmarkCircle,
  clock,
  command,
  exclamationmarkCircle,
  exclamationmarkTriangle,
  infoCircle,
  lockShield,
  mic,
  micCircleFill,
  micFill,
  micSlashFill,
  sliderHorizontal3,
  stopFill,
  textBubble,
  textformat,
  waveform,
  xmark,
};

struct Symbol {
  std::string_view name;
  std::string_view iconName;
  Glyph glyph;
};

// Every symbol the views use.
constexpr std::array<Symbol, 20> symbols{{
    {"accessibility", "preferences-desktop-accessibility", Glyph::accessibility},
    {"arrow.down.circle", "software-update-available", Glyph::arrowDownCircle},
    {"character.bubble", "preferences-desktop-locale", Glyph::characterBubble},
    {"checkmark.circle", "emblem-default", Glyph::checkmarkCircle},
    {"clock", "document-open-recent", Glyph::clock},
    {"command", "input-keyboard", Glyph::command},
    {"exclamationmark.circle", "emblem-important", Glyph::exclamationmarkCircle},
    {"exclamationmark.triangle", "dialog-warning", Glyph::exclamationmarkTriangle},
    {"info.circle", "dialog-information", Glyph::infoCircle},
    {"lock.shield", "security-high", Glyph::lockShield},
    {"mic", "audio-input-microphone", Glyph::mic},
    {"mic.circle.fill", "audio-input-microphone", Glyph::micCircleFill},
    {"mic.fill", "audio-input-microphone", Glyph::micFill},
    {"mic.slash.fill", "microphone-sensitivity-muted", Glyph::micSlashFill},
    {"slider.horizontal.3", "preferences-system", Glyph::sliderHorizontal3},
    {"stop.fill", "media-playback-stop", Glyph::stopFill},
    {"text.bubble", "insert-text", Glyph::textBubble},
    {"textformat", "preferences-desktop-font", Glyph::textformat},
    {"waveform", "audio-x-generic", Glyph::waveform},
    {"xmark", "window-close", Glyph::xmark},
}};

const Symbol* find(std::string_view name) {
  for (const Symbol& symbol : symbols) {
    if (symbol.name == name) return &symbol;
  }
  return nullptr;
}

// Glyphs are drawn on a 24-unit square with 2-unit strokes.
void drawMicrophone(QPainter& p, bool filled, const QColor& color) {
  QPainterPath capsule;
  capsule.addRoundedRect(QRectF(9, 3, 6, 11), 3, 3);
  if (filled) p.fillPath(capsule, color);
  p.drawPath(capsule);
  p.drawArc(QRectF(6, 5, 12, 12), 180 * 16, 180 * 16);
  p.drawLine(QPointF(12, 17), QPointF(12, 20.5));
  p.drawLine(QPointF(9, 20.5), QPointF(15, 20.5));
}

void drawBubble(QPainter& p) {
  QPainterPath bubble;
  bubble.addRoundedRect(QRectF(3, 4, 18, 13), 4, 4);
  bubble.moveTo(8, 17);
  bubble.lineTo(7, 21);
  bubble.lineTo(12, 17);
  p.drawPath(bubble.simplified());
}

void drawCircle(QPainter& p) { p.drawEllipse(QRectF(3, 3, 18, 18)); }

void drawDot(QPainter& p, QPointF centre, const QColor& color) {
  QPainterPath dot;
  dot.addEllipse(centre, 1.3, 1.3);
  p.fillPath(dot, color);
}

void drawGlyph(QPainter& p, Glyph glyph, const QColor& color) {
  switch (glyph) {
    case Glyph::accessibility:
      drawDot(p, {12, 5}, color);
      p.drawLine(QPointF(6, 9), QPointF(18, 9));
      p.drawLine(QPointF(12, 9), QPointF(12, 14));
      p.drawLine(QPointF(12, 14), QPointF(9, 20));
      p.drawLine(QPointF(12, 14), QPointF(15, 20));
      break;
    case Glyph::arrowDownCircle:
      drawCircle(p);
      p.drawLine(QPointF(12, 7), QPointF(12, 16.5));
      p.drawPolyline(std::array{QPointF(8, 13), QPointF(12, 17), QPointF(16, 13)}.data(), 3);
      break;
    case Glyph::characterBubble:
      drawBubble(p);
      p.drawPolyline(std::array{QPointF(9, 14), QPointF(12, 7), QPointF(15, 14)}.data(), 3);
      p.drawLine(QPointF(10.3, 11.5), QPointF(13.7, 11.5));
      break;
    case Glyph::checkmarkCircle:
      drawCircle(p);
      p.drawPolyline(std::array{QPointF(8, 12), QPointF(11, 15), QPointF(16, 9)}.data(), 3);
      break;
    case Glyph::clock:
      drawCircle(p);
      p.drawLine(QPointF(12, 12), QPointF(12, 7));
      p.drawLine(QPointF(12, 12), QPointF(15.5, 14));
      break;
    case Glyph::command:
      for (const QPointF corner : {QPointF(7, 7), QPointF(17, 7), QPointF(7, 17), QPointF(17, 17)}) {
        p.drawEllipse(corner, 2.5, 2.5);
      }
      p.drawRect(QRectF(9.5, 9.5, 5, 5));
      break;
    case Glyph::exclamationmarkCircle:
      drawCircle(p);
      p.drawLine(QPointF(12, 7), QPointF(12, 13));
      drawDot(p, {12, 16.5}, color);
      break;
    case Glyph::exclamationmarkTriangle:
      p.drawPolygon(std::array{QPointF(12, 3), QPointF(21.5, 20), QPointF(2.5, 20)}.data(), 3);
      p.drawLine(QPointF(12, 9), QPointF(12, 14));
      drawDot(p, {12, 17}, color);
      break;
    case Glyph::infoCircle:
      drawCircle(p);
      drawDot(p, {12, 7.5}, color);
      p.drawLine(QPointF(12, 11), QPointF(12, 17));
      break;
    case Glyph::lockShield: {
      QPainterPath shield;
      shield.moveTo(12, 2.5);
      shield.lineTo(19.5, 5.5);
      shield.lineTo(19.5, 11.5);
      shield.cubicTo(19.5, 16, 16, 19.5, 12, 21.5);
      shield.cubicTo(8, 19.5, 4.5, 16, 4.5, 11.5);
      shield.lineTo(4.5, 5.5);
      shield.closeSubpath();
      p.drawPath(shield);
      p.fillRect(QRectF(9, 11, 6, 5), color);
      p.drawArc(QRectF(10, 7.5, 4, 6), 0, 180 * 16);
      break;
    }
    case Glyph::mic:
      drawMicrophone(p, false, color);
      break;
    case Glyph::micCircleFill:
      drawCircle(p);
      p.save();
      p.translate(12, 12);
      p.scale(0.6, 0.6);
      p.translate(-12, -12);
      drawMicrophone(p, true, color);
      p.restore();
      break;
    case Glyph::micFill:
      drawMicrophone(p, true, color);
      break;
    case Glyph::micSlashFill:
      drawMicrophone(p, true, color);
      p.drawLine(QPointF(4, 3), QPointF(20, 21));
      break;
    case Glyph::sliderHorizontal3:
      for (const auto& [y, knob] : std::array{std::pair(6.0, 8.0), std::pair(12.0, 15.0), std::pair(18.0, 10.0)}) {
        p.drawLine(QPointF(3, y), QPointF(21, y));
        QPainterPath circle;
        circle.addEllipse(QPointF(knob, y), 2.3, 2.3);
        p.fillPath(circle, color);
      }
      break;
    case Glyph::stopFill: {
      QPainterPath square;
      square.addRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
      p.fillPath(square, color);
      break;
    }
    case Glyph::textBubble:
      drawBubble(p);
      p.drawLine(QPointF(7, 9), QPointF(17, 9));
      p.drawLine(QPointF(7, 12.5), QPointF(14, 12.5));
      break;
    case Glyph::textformat:
      p.drawPolyline(std::array{QPointF(3, 19), QPointF(8.5, 5), QPointF(14, 19)}.data(), 3);
      p.drawLine(QPointF(5.2, 14), QPointF(11.8, 14));
      p.drawEllipse(QPointF(18, 16), 2.7, 3);
      p.drawLine(QPointF(20.7, 12.5), QPointF(20.7, 19));
      break;
    case Glyph::waveform:
      for (const auto& [x, half] : std::array{std::pair(4.0, 3.0), std::pair(8.0, 6.0), std::pair(12.0, 9.0),
                                              std::pair(16.0, 6.0), std::pair(20.0, 3.0)}) {
        p.drawLine(QPointF(x, 12 - half), QPointF(x, 12 + half));
      }
      break;
    case Glyph::xmark:
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      break;
  }
}

class PaintedSymbolEngine final : public QIconEngine {
 public:
  explicit PaintedSymbolEngine(Glyph glyph) : glyph_(glyph) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    const QPalette palette = QGuiApplication::palette();
    QColor color = palette.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active, QPalette::WindowText);
    if (mode == QIcon::Selected) color = palette.color(QPalette::HighlightedText);
    const qreal side = std::min(rect.width(), rect.height());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->translate(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0);
    painter->scale(side / 24.0, side / 24.0);
    painter->setPen(QPen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter->setBrush(Qt::NoBrush);
    drawGlyph(*painter, glyph_, color);
    painter->restore();
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    QPixmap pixmap(size * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, QRect(QPoint(0, 0), size), mode, state);
    return pixmap;
  }

  QIconEngine* clone() const override { return new PaintedSymbolEngine(glyph_); }

 private:
  Glyph glyph_;
};

}  // namespace

std::optional<std::string_view> freedesktopIconName(std::string_view symbolName) {
  if (const Symbol* symbol = find(symbolName)) return symbol->iconName;
  return std::nullopt;
}

QIcon paintedSymbolIcon(std::string_view symbolName) {
  const Symbol* symbol = find(symbolName);
  if (symbol == nullptr) return QIcon();
  return QIcon(new PaintedSymbolEngine(symbol->glyph));
}

namespace {

// Draws its label's symbol again at every palette change.
class SymbolRedraw final : public QObject {
 public:
  explicit SymbolRedraw(QLabel* label) : QObject(label), label_(label) {
    setObjectName(QStringLiteral("symbolRedraw"));
    label->installEventFilter(this);
  }

  void show(std::string_view symbol, int size) {
    symbol_ = std::string(symbol);
    size_ = size;
    draw();
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) draw();
    return false;
  }

 private:
  void draw() { label_->setPixmap(symbolIcon(symbol_).pixmap(size_, size_)); }

  QLabel* label_;
  std::string symbol_;
  int size_ = 0;
};

}  // namespace

void showSymbol(QLabel* label, std::string_view symbolName, int size) {
  auto* redraw = static_cast<SymbolRedraw*>(
      label->findChild<QObject*>(QStringLiteral("symbolRedraw"), Qt::FindDirectChildrenOnly));
  if (redraw == nullptr) redraw = new SymbolRedraw(label);
  label->setProperty("symbol", QString::fromUtf8(symbolName.data(), static_cast<qsizetype>(symbolName.size())));
  redraw->show(symbolName, size);
}

QIcon symbolIcon(std::string_view symbolName) {
  const Symbol* symbol = find(symbolName);
  if (symbol == nullptr) return QIcon();
  const QString iconName = QString::fromUtf8(symbol->iconName.data(), static_cast<qsizetype>(symbol->iconName.size()));
  if (QIcon::hasThemeIcon(iconName)) return QIcon::fromTheme(iconName);
  return paintedSymbolIcon(symbolName);
}

}  // namespace talvex
